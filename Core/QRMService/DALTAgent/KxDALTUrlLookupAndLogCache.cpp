/*
 * Queues the log request inside lookup, so a reply that writeResponse later refuses is still
 * logged.
 */
#include "KxDALTUrlLookupAndLogCache.h"

#include "KxLogRequest.h"

int KxDALTUrlLookupAndLogCache::lookup() {
  const int status = KxDALTUrlLookupCache::lookup();
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  KxLogRequest request;
  FillLogRequest(request);
  QueueLog(request);
  return status;
}
