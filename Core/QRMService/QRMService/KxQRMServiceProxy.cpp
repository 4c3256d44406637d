/*
 * Turns each call on the filtering service into one request and one reply. A method passes its
 * wire name and arguments to Exchange, which sends them through the proxy's own Send, and
 * ReadReply then takes the results and the service's code out of the reply. The methods keep no
 * state of their own, so what they share is the Send they inherit.
 */
#include "KxQRMServiceProxy.h"

#include "KxProxyExchange.h"

namespace {

namespace M = KxQRMServiceMethods;
using kxproxy::Exchange;
using kxproxy::ReadReply;

}  // namespace

// Declares reply and sent in the calling method's own scope and returns from that method on a
// non-zero code, so it can stand only once per method and must come before the results are read.
// The early return is what leaves the results untouched when the exchange fails.
#define KX_EXCHANGE(name, ...)                                                                      \
  KxMessage reply;                                                                                  \
  KxErrorCode sent = Exchange([this](KxMessage& q, KxMessage& a) { return Send(q, a); }, name, reply, \
                              __VA_ARGS__);                                                         \
  if (sent) return sent;

KxErrorCode KxQRMServiceProxy::HttpLookup(const KxFSHttpRequest& request, KxFSHttpResult& result) {
  KX_EXCHANGE(M::HTTP_LOOKUP, request)
  return ReadReply(reply, result);
}

KxErrorCode KxQRMServiceProxy::HttpLookupAndLog(const KxFSHttpRequest& request, KxFSHttpResult& result) {
  KX_EXCHANGE(M::HTTP_LOOKUP_AND_LOG, request)
  return ReadReply(reply, result);
}

// With no result to fill, ReadReply gets the reply alone and yields just the service's code.
KxErrorCode KxQRMServiceProxy::HttpLog(const KxFSHttpLogRequest& request) {
  KX_EXCHANGE(M::HTTP_LOG, request)
  return ReadReply(reply);
}

KxErrorCode KxQRMServiceProxy::PortLookup(const KxFSPortRequest& request, KxFSPortResult& result) {
  KX_EXCHANGE(M::PORT_LOOKUP, request)
  return ReadReply(reply, result);
}

KxErrorCode KxQRMServiceProxy::PortLookupAndLog(const KxFSPortRequest& request, KxFSPortResult& result) {
  KX_EXCHANGE(M::PORT_LOOKUP_AND_LOG, request)
  return ReadReply(reply, result);
}

KxErrorCode KxQRMServiceProxy::PortLog(const KxFSPortLogRequest& request) {
  KX_EXCHANGE(M::PORT_LOG, request)
  return ReadReply(reply);
}

KxErrorCode KxQRMServiceProxy::DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& request,
                                                   KxFSDynamicHttpV6Result& result) {
  KX_EXCHANGE(M::DYNAMIC_HTTP_LOOKUP_V6, request)
  return ReadReply(reply, result);
}

KxErrorCode KxQRMServiceProxy::URLCategoryLookup(const KxWString& url, const KxInetAddress& address,
                                                 std::vector<unsigned int>& categories) {
  KX_EXCHANGE(M::URL_CATEGORY_LOOKUP, url, address)
  return ReadReply(reply, categories);
}

KxErrorCode KxQRMServiceProxy::URLCategoryLookupWithRole(const KxWString& url, const KxInetAddress& address,
                                                         const unsigned int& role,
                                                         std::vector<unsigned int>& categories) {
  // Pins the role to 32 bits on the wire, whatever the width of unsigned int. A role of 4000000000
  // still fits, the limit being 4294967295.
  const uint32_t role32 = role;
  KX_EXCHANGE(M::URL_CATEGORY_LOOKUP_WITH_ROLE, url, address, role32)
  return ReadReply(reply, categories);
}

KxErrorCode KxQRMServiceProxy::DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& request,
                                                   KxFSDynamicHttpV8Result& result) {
  KX_EXCHANGE(M::DYNAMIC_HTTP_LOOKUP_V8, request)
  return ReadReply(reply, result);
}

// Both results have the same type, so swapping them in ReadReply would still compile and silently
// exchange the two answers.
KxErrorCode KxQRMServiceProxy::URLCloudAppLookup(const KxWString& url, const KxInetAddress& address,
                                                 KxFSURLCLoudAppLookupResponse& result,
                                                 KxFSURLCLoudAppLookupResponse& embeddedResult) {
  KX_EXCHANGE(M::URL_CLOUD_APP_LOOKUP, url, address)
  return ReadReply(reply, result, embeddedResult);
}

#undef KX_EXCHANGE
