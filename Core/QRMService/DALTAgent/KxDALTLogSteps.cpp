/*
 * Holds the steps that the log handlers combine: reading counted texts, replying, resolving the
 * destination, choosing the source server and handing over to the log agent. It keeps no state;
 * each step works on the request and connection it is given. The handlers decide the order, and
 * destination and source server must be set before Hand.
 */
#include "KxDALTLogSteps.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxDALTBody.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSandBoxLogRequest.h"
#include "KxUrl.h"

void KxDALTLogSteps::ReadText(KxBStream& stream, std::string& text, bool padded) {
  std::uint16_t length = 0;
  stream >> length;
  KxDALTBody::ReadText(stream, text, length, padded);
}

void KxDALTLogSteps::ReadSignedText(KxBStream& stream, std::string& text, bool padded) {
  std::int16_t length = 0;
  stream >> length;
  // Negative lengths become 0: 0x8001 is -32767 and takes no text bytes, so the next field is read
  // right after the length word.
  KxDALTBody::ReadText(stream, text, length > 0 ? static_cast<std::size_t>(length) : 0, padded);
}

void KxDALTLogSteps::Reply(KxBStream& stream, KxDALTHeader& header) {
  header.writeResponseHeader(stream, KxDALTHeader::DALT_NO_ERROR, 0);
  // Flushed at once, since a handler may go on to a DNS lookup.
  stream.Flush();
}

void KxDALTLogSteps::ResolveDestination(KxLogRequest& request, KxDALTConnection& connection) {
  const int dns = KxQRMSvrIniParameters::getDNSLookup();
  if (dns != 1 && !(dns == 2 && request.getDestAddress().IsAnyAddress())) return;
  std::string host;
  try {
    host = KxUrl(request.getUrl()).getHostname();
  } catch (...) {
    // An unusable URL is reported as a DNS error without a lookup being started, and the request
    // is still logged with its old destination.
    connection.dnsError();
    return;
  }
  connection.dnsLookup();
  KxInetAddress resolved;
  if (!KxDnsCache::Itself().TryGetOneIP(host, true, resolved)) {
    connection.dnsError();
    return;
  }
  connection.dnsComplete();
  request.setDestAddress(resolved);
}

void KxDALTLogSteps::SetClassicFields(KxLogRequest& request, const ClassicFields& f) {
  request.setTime(f.time);
  request.setSourceAddress(KxInetAddress(f.source, 0));
  request.setDestAddress(KxInetAddress(f.dest, 0));
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(f.disposition));
  request.setCategory(f.category);
  request.setBytesSent(f.sent);
  request.setBytesReceived(f.received);
  request.setDuration(f.duration);
}

void KxDALTLogSteps::SetPartnerAddress(KxLogRequest& request, const KxDALTConnection& connection) {
  request.setSrcServerAddress(KxInetAddress(connection.getAddress(), 0));
}

bool KxDALTLogSteps::SetOverrideAddress(KxLogRequest& request) {
  const unsigned int overrideIp = KxQRMSvrIniParameters::getSrcSvrOverrideIP();
  // Zero means no override; returning false tells the caller to set another address.
  if (overrideIp == 0) return false;
  request.setSrcServerAddress(KxInetAddress(overrideIp, 0));
  return true;
}

void KxDALTLogSteps::Hand(const KxLogRequest& request, KxDALTConnection& connection) {
  // The hand-over is reported to the connection even when there is no log agent, in which case the
  // request is dropped.
  connection.logRequest();
  if (KxLogAgent* agent = KxLogAgent::itself()) agent->log(request);
}

void KxDALTLogSteps::Hand(const KxSandBoxLogRequest& request, KxDALTConnection& connection) {
  connection.logRequest();
  if (KxLogAgent* agent = KxLogAgent::itself()) agent->log(request);
}

short KxDALTLogSteps::HttpProtocolId() {
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxDALTLogSteps: no policy agent");
  return agent->getData().GetHTTPProtocolId();
}
