#ifndef KXREFERNOURLPOLICYEXCEPTIONMANAGER_H
#define KXREFERNOURLPOLICYEXCEPTIONMANAGER_H

#include <memory>
#include <vector>

#include "KxPolicyExceptionManager.h"

// The exceptions that name only referrers (no URL, no pattern): the same
// indexes as the base, keyed by the referrer URLs and patterns, matched
// against the request's referrer. Every match permits (1065), also for an
// exception the broker marks as blocking. Threads and locks as the base.
class KxReferNoUrlPolicyExceptionManager : public KxPolicyExceptionManager {
 public:
  KxReferNoUrlPolicyExceptionManager();
  ~KxReferNoUrlPolicyExceptionManager() override;

  void init() override;
  // True when an exception's referrer matched; false at once before the
  // first load that found such an exception.
  virtual bool Lookup(const KxUser& user, const KxInetAddress& addr, KX_ROLE_ID role_id, const KxUrl& referrerUrl,
              bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp) const;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 protected:
  typedef bool (KxReferNoUrlPolicyExceptionManager::*LookupFunc_t)(const KxUser&, const std::vector<KxWString>&,
                                                                   const KxInetAddress&, KX_ROLE_ID, const KxUrl&,
                                                                   const KxPolicyException**) const;

  void Load() override;
  void Load(KxCallback* pCallback) override;
  void LoadSettings() override;
  void AddException(const KxPolicyException* pKxPolicyException, KxPolicyExceptionList& list, bool moreRestrictive,
                    bool trackExpiry = true) const override;
  // Lookup's answer for the exception found (null: none).
  static bool Decide(const KxPolicyException* e, bool foundSecurityCats, bool& isSecurityOverride, KxDisposition& disp);
  virtual bool CheckForMatch(const KxPolicyExceptionList& list, const KxUrl& referrerUrl,
                             const KxPolicyException** ppKxPolicyException) const;
  virtual const KxPolicyException* Find(const KxUser& user, const std::vector<KxWString>& groups,
                                        const KxInetAddress& addr, KX_ROLE_ID role_id, const KxUrl& referrerUrl) const;
  bool LookupUser(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                  KX_ROLE_ID role_id, const KxUrl& referrerUrl, const KxPolicyException** pp) const;
  bool LookupGroup(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                   KX_ROLE_ID role_id, const KxUrl& referrerUrl, const KxPolicyException** pp) const;
  bool LookupDomain(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                    KX_ROLE_ID role_id, const KxUrl& referrerUrl, const KxPolicyException** pp) const;
  bool LookupAddress(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                     KX_ROLE_ID role_id, const KxUrl& referrerUrl, const KxPolicyException** pp) const;
  bool LookupNetwork(const KxUser& user, const std::vector<KxWString>& groups, const KxInetAddress& addr,
                     KX_ROLE_ID role_id, const KxUrl& referrerUrl, const KxPolicyException** pp) const;

  std::unique_ptr<KxMethodCallback<KxReferNoUrlPolicyExceptionManager>> m_pReferTimerCallback;
  bool m_noReferToCheck = true;
  std::vector<LookupFunc_t> m_lookup_order;
};

#endif
