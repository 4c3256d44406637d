/*
 * Answers a port lookup by reading the request fields, asking the policy agent and writing the
 * decision back as six 16-bit words. The fields live in members, so ReadRequest must succeed
 * before the lookup, and the lookup must fill the result before WriteResponse. Read and write
 * failures are caught, reported with the step they happened in and returned as status codes. The
 * stages are marked on the connection along the way.
 */
#include "KxDALTPortLookup.h"

#include <string>

#include "KxApplication.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTRequest.h"
#include "KxException.h"
#include "KxPolicyAgent.h"

KxDALTPortLookup::KxDALTPortLookup() : m_user(KxWString()) {}

void KxDALTPortLookup::Report(const std::string& text, const kstr::diag::KxLogger& logger) {
  // The trace needs an application object; the log line is written either way.
  if (KxApplication::Exists()) KxApplication::Itself()->Trace(text, __FILE__, __LINE__);
  DIAG_LOG(logger, kstr::diag::LV_ERROR, text);
}

int KxDALTPortLookup::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  const int status = ReadRequest(stream, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) return status;
  m_connection->enterLookup();
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  // A missing agent is thrown to the caller, unlike a bad body, which is returned as a status.
  if (!agent) throw KxException("KxDALTPortLookup: no policy agent");
  // A fresh result each time: a lookup that leaves a field alone must not
  // answer with the previous request's value.
  m_myLkupRslt = KxProtocolResult();
  agent->ProtocolLookup(m_protocolID, m_port, m_srcAddr, m_destAddr, m_user, m_connection, m_myLkupRslt);
  if (m_myLkupRslt.m_disp.GetBlockRequest()) {
    m_connection->blockUrl();
  } else {
    m_connection->allowUrl();
  }
  m_connection->exitLookup();
  return WriteResponse(stream, header);
}

int KxDALTPortLookup::ReadRequest(KxBStream& stream, KxDALTHeader&) {
  return ReadFields(stream, false, "KxDALTPortLookup::readRequest: exception ", m_logger);
}

int KxDALTPortLookup::ReadFields(KxBStream& stream, bool v6, const char* prefix,
                                 const kstr::diag::KxLogger& logger) {
  m_connection->readPortLookupRequest();
  // The step is set before its read, so the handler below names the field that failed. A 12-byte
  // body covers the reserved word, site id, transport type and port, and fails at \"reading source
  // addr\".
  const char* step = "no err";
  try {
    // The object serves many requests; clearing the path keeps the previous request's user out of
    // this one.
    m_user.setPath(KxWString());
    std::uint32_t word = 0;
    step = "reading reserved";
    // The value is dropped; the read is there to move on to the site id.
    stream >> word;
    step = "reading site id";
    stream >> m_siteID;
    step = "reading transport type";
    stream >> m_transportType;
    step = "reading port";
    stream >> m_port;
    step = "reading source addr";
    if (v6) {
      KxDALTRequest::RecieveIpAddress(stream, m_srcAddr);
    } else {
      stream >> word;
      m_srcAddr.SetIpAddress(word);
    }
    step = "reading destination addr";
    if (v6) {
      KxDALTRequest::RecieveIpAddress(stream, m_destAddr);
    } else {
      stream >> word;
      m_destAddr.SetIpAddress(word);
    }
    step = "reading protocol ID";
    // The field is signed, so FF FF on the wire becomes -1.
    stream >> m_protocolID;
  } catch (...) {
    Report(std::string(prefix) + step, logger);
    return KxDALTHeader::INVALID_REQUEST;
  }
  return KxDALTHeader::DALT_NO_ERROR;
}

int KxDALTPortLookup::WriteResponse(KxBStream& stream, KxDALTHeader& header) {
  m_connection->writePortLookupResponse();
  const char* step = "writing lookup code";
  try {
    // The body is built completely before the stream is touched. The order of the words is the
    // wire format and must not change: six words, 12 bytes.
    std::string body;
    body.reserve(128);
    AppendWord(body, m_myLkupRslt.m_disp.GetBlockRequest() ? 1 : 0);
    step = "writing category number";
    AppendWord(body, KxCategoryAgent::s_protocolCatNumber);
    step = "writing dispostion";
    // The cast keeps the low 16 bits, which is all the reply has room for.
    AppendWord(body, static_cast<std::uint16_t>(m_myLkupRslt.m_disp.GetLoggingDisposition()));
    step = "writing log request";
    AppendWord(body, m_myLkupRslt.m_logRequested ? 1 : 0);
    step = "writing cache time";
    AppendWord(body, m_myLkupRslt.m_cacheTime);
    step = "writing protocol id";
    AppendWord(body, static_cast<std::uint16_t>(m_myLkupRslt.m_protocolID));
    writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
    stream.Flush();
  } catch (...) {
    Report(std::string("KxDALTPortLookup::writeResponse: exception ") + step, m_logger);
    return KxDALTHeader::ERROR_ON_WRITE;
  }
  return KxDALTHeader::DALT_NO_ERROR;
}
