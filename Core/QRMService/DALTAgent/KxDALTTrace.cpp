/*
 * Stamps each trace record with a header holding the time, the byte count and the direction.
 */
#include "KxDALTTrace.h"

#include <cstring>

#include "KxDALTDataHeader.h"

// The size announced here must stay equal to what buildHeader copies.
KxDALTTrace::KxDALTTrace(unsigned long buffsize) : KxLineTrace(buffsize) { setHeaderSize(sizeof(KxDALTDataHeader)); }

KxDALTTrace::~KxDALTTrace() = default;

void KxDALTTrace::buildHeader(char* tmp, unsigned long nbrBytes, int reserved) {
  KxDALTDataHeader header;
  header.timeStamp = accu_time::Now();
  header.messageSize = static_cast<std::uint32_t>(nbrBytes);
  header.direction = reserved;
  std::memcpy(tmp, &header, sizeof header);
}
