#ifndef KXQRMSERVICEPROXY_H
#define KXQRMSERVICEPROXY_H

#include "KxQRMServiceBase.h"
#include "KxServiceProxy.h"

// The filtering service reached through the messaging framework. Each
// method sends its call and waits for the reply (retries, time-outs and
// reconnection are the generic proxy's). When the exchange fails its code
// is returned and the results are untouched; otherwise the results hold what
// the service wrote and the service's own code is returned. A reply too
// short for its results gives ERR_COMMF_INVALID_MESSAGE, results untouched.
// Thread-safe: calls from several threads each wait for their own reply.
class KxQRMServiceProxy : public KxServiceProxy<KxQRMServiceBase> {
 public:
  // Detached first: framework threads must not call into a half-destroyed proxy.
  ~KxQRMServiceProxy() override { Detach(); }
  KxErrorCode HttpLookup(const KxFSHttpRequest& request, KxFSHttpResult& result) override;
  KxErrorCode HttpLookupAndLog(const KxFSHttpRequest& request, KxFSHttpResult& result) override;
  KxErrorCode HttpLog(const KxFSHttpLogRequest& request) override;
  KxErrorCode PortLookup(const KxFSPortRequest& request, KxFSPortResult& result) override;
  KxErrorCode PortLookupAndLog(const KxFSPortRequest& request, KxFSPortResult& result) override;
  KxErrorCode PortLog(const KxFSPortLogRequest& request) override;
  KxErrorCode DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV6Result& result) override;
  KxErrorCode URLCategoryLookup(const KxWString& url, const KxInetAddress& address,
                                std::vector<unsigned int>& categories) override;
  KxErrorCode URLCategoryLookupWithRole(const KxWString& url, const KxInetAddress& address, const unsigned int& role,
                                        std::vector<unsigned int>& categories) override;
  KxErrorCode DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV8Result& result) override;
  KxErrorCode URLCloudAppLookup(const KxWString& url, const KxInetAddress& address,
                                KxFSURLCLoudAppLookupResponse& result,
                                KxFSURLCLoudAppLookupResponse& embeddedResult) override;

  int GetProxyVersion() override { return 6; }
};

#endif
