#ifndef KXDASERVICEPROXY_H
#define KXDASERVICEPROXY_H

#include "KxDAServiceBase.h"
#include "KxServiceProxy.h"

// The directory agent reached through the messaging framework. Each
// operation sends its call and waits for the reply (retries, time-outs and
// reconnection are the generic proxy's). When the exchange fails its code
// is returned and the outputs are untouched; otherwise the outputs hold what
// the service wrote (a list is replaced whole) and the service's own code
// is returned. A reply too short for its outputs, or with a count larger
// than the reply, gives ERR_COMMF_INVALID_MESSAGE, outputs untouched.
// Thread-safe: calls from several threads each wait for their own reply.
class KxDAServiceProxy : public KxServiceProxy<KxDAServiceBase> {
 public:
  // Detached first: framework threads must not call into a half-destroyed proxy.
  ~KxDAServiceProxy() override { Detach(); }

  KxErrorCode Test(const DAServiceConnect& host, const DAServiceContext& context, DASTestStatus& status) override;
  KxErrorCode Reset(const KxWString& hostname, const unsigned short& port) override;
  KxErrorCode Update(const KxWString& hostname, const unsigned short& port) override;
  KxErrorCode GetStatus(DASStatusData& status) override;
  KxErrorCode ApplyFilter(const KxWString& pattern, const KxWString& replace, const KxWString& text,
                          const DASFilterTypeLcl& type, KxWString& result, DASFilterStatusLcl& status) override;
  KxErrorCode TestDependency(const DAServiceConnect& host, const DAServiceContext& rootContext,
                             const DASContextList_wt& contexts, DASTestStatus& rootStatus,
                             DASContextDependencyList_wt& depends) override;
  KxErrorCode Query(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                    const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                    DASTestStatus& status, StringList_wt& result) override;
  KxErrorCode Find(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                   const KxWString& name, const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                   const DASSearchType& searchType, DASTestStatus& status, StringList_wt& result) override;

  int GetProxyVersion() override { return KXDASERVICE_VERSION; }
};

#endif
