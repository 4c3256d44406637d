/*
 * Passes the request and this handler's connection on to KxDALTServerStatus::Answer.
 */
#include "KxDALTRemoteFilteringServerStatus.h"

#include "KxDALTServerStatus.h"

int KxDALTRemoteFilteringServerStatus::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  return KxDALTServerStatus::Answer(stream, header, m_connection);
}
