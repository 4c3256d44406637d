#ifndef KXMANUALAUTHCACHE_H
#define KXMANUALAUTHCACHE_H

#include <atomic>

#include "KxSingleton.h"

// The policy server's global manual-authentication setting, as the
// configuration service last reported it (off until then). Thread-safe.
class KxManualAuthCache {
 public:
  KX_SINGLETON_SLOT(KxManualAuthCache)
  // The process's cache (the slot's, else a built-in one).
  static KxManualAuthCache& Instance();

  bool GetUseManualAuth() const { return m_useManualAuth.load(); }
  void SetUseManualAuth(bool on) { m_useManualAuth.store(on); }

 private:
  std::atomic<bool> m_useManualAuth{false};
};

#endif
