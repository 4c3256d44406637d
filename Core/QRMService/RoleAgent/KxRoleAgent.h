#ifndef KXROLEAGENT_H
#define KXROLEAGENT_H

#include <atomic>
#include <ostream>

#include "KxAgent.h"
#include "KxDirectoryPath.h"
#include "KxGroup.h"
#include "KxInetAddress.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPolicyDefs.h"
#include "KxPrintSelf.h"
#include "KxRWMutex.h"
#include "KxRoleData.h"
#include "KxSingleton.h"
#include "KxUser.h"

// The agent through which the service reaches the role data: it owns one
// KxRoleData (loaded while the agent is built) and forwards every call to it.
// Diagnostics: print-self "Role Agent", inspection
// "FilteringService.Roles.RoleAgent". Deleting the published agent clears
// itself(). The forwarding calls are thread-safe (the role data's locks).
class KxRoleAgent : public KxAgent, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KX_SINGLETON_SLOT(KxRoleAgent)

  KxRoleAgent();
  ~KxRoleAgent() override;
  KxRoleAgent(const KxRoleAgent&) = delete;
  KxRoleAgent& operator=(const KxRoleAgent&) = delete;

  // The published agent, or null.
  static KxRoleAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  // After it, PrintSelf prints nothing.
  void shutdown() override;

  // The role of the user at that address (the super-administrator role when
  // nothing matches).
  virtual KX_ROLE_ID lookup(const KxInetAddress& source, const KxUser& user) const;
  KX_ROLE_ID GetUserRole(const KxUser& user) const { return m_roleData.GetUserRole(user); }
  KX_ROLE_ID GetGroupRole(const KxGroup& group) const { return m_roleData.GetGroupRole(group); }
  KX_ROLE_ID GetDomainRole(const KxDirectoryPath& domain) const { return m_roleData.GetDomainRole(domain); }
  KxWString GetRoleName(KX_ROLE_ID id) const { return m_roleData.GetRoleName(id); }
  void reloadRoleDataCache() { m_roleData.reloadCache(); }
  void clearRolekeyFromCache(KxPolicyDefs::cacheKey_t key) { m_roleData.clearCacheByRoleKey(std::move(key)); }

  void PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  KxRWMutex m_lock;  // taken by no operation
  std::atomic<bool> m_shutdown{false};
  std::atomic<bool> m_initDone{false};
  KxRoleData m_roleData;
  kstr::diag::KxLogger m_logger;
};

#endif
