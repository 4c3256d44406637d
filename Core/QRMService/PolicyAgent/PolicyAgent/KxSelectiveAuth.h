#ifndef KXSELECTIVEAUTH_H
#define KXSELECTIVEAUTH_H

#include <cstdint>
#include <map>
#include <ostream>
#include <utility>

#include "KxCriticalSection.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxManualAuthCache.h"
#include "KxMethodCallback.h"
#include "KxSmartProxy.h"
#include "KxTypedCallback.h"
#include "KxUser.h"
#include "KxUserIdentificationConfigBase.h"

std::ostream& operator<<(std::ostream& os, const SelectiveAuthConfig_wt& config);

// The selective-authentication client list: per client address range, an
// authentication type saying whether transparent identification is used
// and whether an unidentified client must authenticate manually. The list
// comes from the user-identification configuration service: read at
// construction and after every reconnection, replaced on every change.
//
// Threading: Lookup and Load hold m_critical for their whole run, so a
// lookup sees the old or the new list; CheckManualAuth, GetUseManualAuth
// and IsEnabled take no lock.
class KxSelectiveAuth : public kstr::diag::KxInspectable {
 public:
  enum AuthType : std::int32_t {
    AuthType_Default = 0,
    AuthType_NeverAuthIgnoreXID = 1,
    AuthType_AlwaysAuthIgnoreXID = 2,
    AuthType_NeverAuthIfXIDFails = 3,
    AuthType_AlwaysAuthIfXIDFails = 4,
  };
  typedef std::map<std::pair<KxInetAddress, KxInetAddress>, AuthType> RangeMap_t;
  typedef std::map<KxInetAddress, std::uint16_t> AuthTypeCacheMap_t;
  typedef std::map<std::uint16_t, std::uint32_t> AuthTypeCountMap_t;
  typedef KxTypedMethodCallback<KxSelectiveAuth, SelectiveAuthConfig_wt> ProxyCallback_t;
  typedef KxMethodConnectionCallback<KxSelectiveAuth> ConnectionCallback_t;

  // The per-address cache is emptied before an insert when it holds this
  // many entries, so distinct clients cannot grow it without limit.
  static constexpr std::size_t kMaxCachedAddresses = 65536;

  // Registers both callbacks and reads the list. Without a reachable
  // service (the messaging framework throws) it logs a warning and stays
  // empty: no address is then set for manual authentication.
  KxSelectiveAuth();
  ~KxSelectiveAuth() override;
  KxSelectiveAuth(const KxSelectiveAuth&) = delete;
  KxSelectiveAuth& operator=(const KxSelectiveAuth&) = delete;

  AuthType Lookup(const KxInetAddress& address);
  // "RFUSER" users get AuthType_Default without the list or the counters.
  AuthType Lookup(const KxInetAddress& address, const KxUser& user);
  bool CheckManualAuth(AuthType type, const KxUser& user) const;
  bool GetUseManualAuth() const;
  bool IsEnabled() const;

  // Replaces the list and empties the address cache; counters stay.
  void Load(const SelectiveAuthConfig_wt& config);
  // Reads the current record; a non-zero answer leaves the list.
  void GetFromAccessor();
  void Connection(KxRemoteObject::KxConnectionStatus status);

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  KxSmartProxy<KxUserIdentificationConfigBase> m_proxy;
  ProxyCallback_t m_changedCallback;
  ConnectionCallback_t m_connectionCallback;
  RangeMap_t m_rangeMap;
  AuthTypeCacheMap_t m_authTypeCacheMap;
  mutable KxCriticalSection m_critical;
  bool m_registered = false;
  bool m_useCachedGlobalFlag = false;
  bool m_cachedGlobalFlag = false;
  bool m_useCachedEnableFlag = false;
  bool m_cachedEnableFlag = false;
  AuthTypeCountMap_t m_authTypeCountMap;
  std::uint32_t m_lookups = 0;
  std::uint32_t m_cacheHits = 0;
  kstr::diag::KxLogger m_logger;
};

std::ostream& operator<<(std::ostream& os, KxSelectiveAuth::AuthType type);

#endif
