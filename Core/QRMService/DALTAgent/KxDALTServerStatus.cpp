#include "KxDALTServerStatus.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxPolicyAgent.h"

int KxDALTServerStatus::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  return Answer(stream, header, m_connection);
}

std::uint16_t KxDALTServerStatus::CurrentStatus() {
  // Without policies every lookup goes unfiltered: named before the master
  // database, whose absence leaves the custom categories applied.
  const KxPolicyAgent* policies = KxPolicyAgent::itself();
  if (policies != nullptr && policies->NoPolicies()) return DALT_SERVER_NO_POLICIES;
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  return agent != nullptr && !agent->HasMasterDatabase() ? DALT_SERVER_NO_DATABASE : DALT_SERVER_OK;
}

int KxDALTServerStatus::Answer(KxBStream& stream, KxDALTHeader& header, KxDALTConnection* connection) {
  if (header.getRequestBodyLength() != 0) return KxDALTHeader::INVALID_REQUEST;
  if (connection) connection->writeServerStatusResponse();
  // Peers of the padding version expect the short body, and its length.
  const bool shortBody = header.getVersion() == KxDALTHeader::s_paddingVersion;
  header.writeResponseHeader(stream, KxDALTHeader::DALT_NO_ERROR, shortBody ? 4 : 8);
  stream << CurrentStatus() << static_cast<std::uint16_t>(0);
  if (!shortBody) stream << static_cast<std::uint32_t>(0);
  stream.Flush();
  return KxDALTHeader::DALT_NO_ERROR;
}
