#ifndef KXSELECTIVEAUTH_H
#define KXSELECTIVEAUTH_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>

#include "KxCpuSlots.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxManualAuthCache.h"
#include "KxMethodCallback.h"
#include "KxRWMutex.h"
#include "KxSmartProxy.h"
#include "KxSnapshot.h"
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
// Threading: the list is immutable once loaded and published whole (a
// KxSnapshot) with an address cache of its own, so a lookup sees the old or
// the new list and a load empties the cache by replacing it. A lookup takes
// no lock but the cache's read lock on a hit, and its write lock only to
// enter a miss (emptying it at the bound): lookups never wait on each other
// but for an insert. Two lookups missing one address at once both count a
// miss. The counters are kept per CPU slot (relaxed atomics, summed for
// inspection), so counting writes no memory another CPU's lookups write.
// Load may run beside lookups; CheckManualAuth, GetUseManualAuth and
// IsEnabled take no lock.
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
  // One loaded list and the answers worked out from it.
  struct List {
    RangeMap_t ranges;
    mutable KxRWMutex cacheLock;
    mutable AuthTypeCacheMap_t cache;  // guarded by cacheLock
  };
  // The answers of the valid types (0 to 4) are counted per slot; any other
  // number in a record is counted in m_otherTypes.
  static constexpr std::size_t kCountedTypes = 5;
  struct alignas(64) Counters {
    std::atomic<std::uint32_t> lookups{0};
    std::atomic<std::uint32_t> cacheHits{0};
    std::array<std::atomic<std::uint32_t>, kCountedTypes> types{};
  };

  void Count(AuthType type);
  Counters& Slot() { return m_counters[KxCpuSlots::Current()]; }

  KxSmartProxy<KxUserIdentificationConfigBase> m_proxy;
  ProxyCallback_t m_changedCallback;
  ConnectionCallback_t m_connectionCallback;
  KxSnapshot<List> m_list;
  bool m_registered = false;
  bool m_useCachedGlobalFlag = false;
  bool m_cachedGlobalFlag = false;
  bool m_useCachedEnableFlag = false;
  bool m_cachedEnableFlag = false;
  std::array<Counters, KxCpuSlots::kMaxSlots> m_counters;
  std::mutex m_otherTypesLock;
  AuthTypeCountMap_t m_otherTypes;  // guarded by m_otherTypesLock
  kstr::diag::KxLogger m_logger;
};

std::ostream& operator<<(std::ostream& os, KxSelectiveAuth::AuthType type);

#endif
