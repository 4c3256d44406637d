/*
 * Answers a status request in one pass: it refuses a request with a body before writing anything,
 * gathers the category agent's download times, then writes header and body and flushes.
 */
#include "KxDALTServerStatusEx.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTServerStatus.h"
#include "KxDbTransferConfigurationCache.h"

int KxDALTServerStatusEx::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  if (header.getRequestBodyLength() != 0) return KxDALTHeader::INVALID_REQUEST;
  if (m_connection) m_connection->writeServerStatusExResponse();
  std::uint32_t success = 0, attempt = 0;
  if (KxCategoryAgent* agent = KxCategoryAgent::itself()) {
    KxDbTransferConfigurationCache& transfer = agent->GetTransferCache();
    success = transfer.GetLastSuccessfulDownload();
    attempt = transfer.GetLastDownloadAttempt();
  }
  // 12 is the body's size, two 16-bit words and two 32-bit times (2 + 2 + 4 + 4), and must change
  // with the fields written below.
  header.writeResponseHeader(stream, KxDALTHeader::DALT_NO_ERROR, 12);
  stream << KxDALTServerStatus::CurrentStatus() << static_cast<std::uint16_t>(0) << success << attempt;
  stream.Flush();
  return KxDALTHeader::DALT_NO_ERROR;
}
