#ifndef KXDATAHEADER_H
#define KXDATAHEADER_H

#include <cstdint>

// A trace time stamp: whole seconds since the epoch and the milliseconds.
// 16 bytes, host byte order.
struct accu_time {
  std::int64_t time = 0;
  std::uint16_t millitm = 0;
  std::uint16_t reserved[3] = {0, 0, 0};

  // Now, read through kstr::Clock (so tests can fix it).
  static accu_time Now();
};

// The head of one line-trace record as it lies in the trace buffer, host
// byte order: the time stamp (0-15), the number of traced bytes that follow
// the record's header (16) and a reserved word (20). Traces whose headers
// are larger derive from it and fill the rest.
struct KxDataHeader {
  accu_time timeStamp;
  std::uint32_t messageSize = 0;
  std::uint32_t reserved = 0;
};

static_assert(sizeof(accu_time) == 16, "trace time stamp is 16 bytes");
static_assert(sizeof(KxDataHeader) == 24, "line-trace record header is 24 bytes");

#endif
