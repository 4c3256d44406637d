/*
 * Answers a request for one category's name: it checks the body length, reads the number, asks the
 * category agent and sends number and name. Any failure of the lookup still gives a normal reply
 * with an empty name.
 */
#include "KxDALTCatDesc.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxQRMSvrIniParameters.h"

int KxDALTCatDesc::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  if (header.getRequestBodyLength() != 2) {
    header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
    return KxDALTHeader::INVALID_REQUEST;
  }
  m_connection->writeCatDescResponse();
  std::uint16_t number = 0;
  stream >> number;
  std::string body;
  // Written before the lookup, so the catch block can cut back to these two bytes and drop a
  // half-built name.
  AppendWord(body, number);
  try {
    KxCategoryAgent* agent = KxCategoryAgent::itself();
    if (!agent) throw std::runtime_error("no category agent");
    std::string name;
    agent->createCategory(number, 0).getName(name, KxQRMSvrIniParameters::getKestrionLanguage());
    AppendText(body, name, false);
  } catch (...) {
    // Unknown (or nameless): the number and an empty name.
    body.resize(2);
    AppendWord(body, 0);
  }
  return writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
}
