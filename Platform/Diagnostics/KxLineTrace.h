#ifndef KXLINETRACE_H
#define KXLINETRACE_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "KxTrace.h"

// What a line trace does when a record does not fit in its buffer.
enum KxTraceMode {
  eKX_FILL_AND_STOP = 2,  // keep what is there and stop recording
  eKX_CONTINUOUS = 3,     // drop everything and start again
  eKX_OVERWRITE = 4       // drop the oldest whole records until it fits
};

// The size of a trace buffer when a component has no reason to choose.
constexpr unsigned long KX_DEFAULT_BYTE_SIZE = 0x100000;
// Room for one DataTrace text.
constexpr unsigned long KX_DATA_TRACE_BUFFER_SIZE = 1024;

// A trace that keeps records in a fixed-size in-memory buffer: each record is
// a header of the configured header size (built by buildHeader) followed by
// the traced bytes. Records are whole: a dump holds whole records, oldest
// first, and a record is never split or cut. Block-page session numbers
// are masked in every record (KxSessionMask).
//
// A new trace is disabled (records nothing), in mode eKX_OVERWRITE, with a
// transfer size equal to its buffer size. Thread-safe: one lock around the
// buffer; isTraceEnabled reads an atomic flag only.
class KxLineTrace : public KxTrace {
 public:
  // `bufferSize` bytes of records; the header size starts as that of
  // KxDataHeader.
  explicit KxLineTrace(unsigned long bufferSize);
  ~KxLineTrace() override;

  // True while enabled and not stopped.
  bool isTraceEnabled() const override;
  // Records the text up to its first zero byte.
  KxLineStatus dataTraceStr(const std::string& text, int reserved) override;
  // Appends one record of `nbrBytes` bytes; `reserved` goes to buildHeader
  // (the protocol traces pass the direction there). eKX_SUCCESS when
  // recorded; eKX_TRACE_DISABLED while disabled; eKX_TRACE_INACTIVE once
  // stopped (also when fill-and-stop found the buffer full);
  // eKX_SOURCE_BUFFER_EXCEEDS_TRACE_BUFFER_SIZE for a record larger than the
  // whole buffer.
  KxLineStatus dataTrace(const char* buffer, unsigned long nbrBytes, int reserved) override;
  // printf-style text, cut to KX_DATA_TRACE_BUFFER_SIZE - 1 bytes, recorded
  // with direction 0.
  KxLineStatus DataTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Starts (or resumes after stopTrace) recording.
  KxLineStatus enableTrace();
  // Stops recording and sets the transfer size to the buffer size.
  KxLineStatus disableTrace();
  // Stops recording until the next enableTrace; the records stay.
  KxLineStatus stopTrace();

  // Copies the oldest whole records that fit into `nbrBytes` bytes of
  // `buffer`; returns the number of bytes copied. The records stay.
  unsigned long dumpTrace(char* buffer, unsigned long nbrBytes) const;
  // Drops every record.
  void clearTrace();

  // Only while disabled (else eKX_TRACE_ENABLED): a new, empty buffer.
  // 0 gives eKX_INVALID_BUFFER_SIZE.
  KxLineStatus setBufferSize(unsigned long bufferSize);
  unsigned long getBufferSize() const;
  // The bytes the records take now (what a full dump copies).
  unsigned long getBufferLimit() const;
  unsigned long getTransferSize() const;
  // Only while disabled (else eKX_TRACE_ENABLED and nothing changes).
  KxLineStatus setTraceMode(KxTraceMode mode);
  KxTraceMode getTraceMode() const;
  unsigned long getHeaderSize() const;

 protected:
  // Call from a derived constructor only, before any record.
  void setHeaderSize(unsigned long headerSize);
  // Fills `header` (getHeaderSize() zeroed bytes) for a record of
  // `nbrBytes` traced bytes. Called under the trace's lock: it must not call
  // back into the trace. This one writes a KxDataHeader with the current
  // time and the size.
  virtual void buildHeader(char* header, unsigned long nbrBytes, int reserved);

 private:
  void Store(const char* data, unsigned long bytes);
  void DropOldest();

  mutable std::mutex m_mutex;
  std::vector<char> m_buffer;
  unsigned long m_start = 0;  // offset of the oldest record
  unsigned long m_used = 0;
  std::deque<unsigned long> m_records;  // sizes of the records, oldest first
  std::vector<char> m_header;           // scratch for buildHeader
  unsigned long m_headerSize;
  unsigned long m_transferSize;
  KxTraceMode m_mode = eKX_OVERWRITE;
  std::atomic<bool> m_enabled{false};
  std::atomic<bool> m_stopped{false};
};

#endif
