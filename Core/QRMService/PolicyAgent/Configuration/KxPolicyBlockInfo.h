#ifndef KXPOLICYBLOCKINFO_H
#define KXPOLICYBLOCKINFO_H

#include <utility>
#include <vector>

#include "KxDirectoryPath.h"
#include "KxDisposition.h"
#include "KxGroup.h"
#include "KxInetAddress.h"
#include "KxUser.h"
#include "KxWString.h"

// What the block pages' more-information page shows: through which targets
// (user, address, range, groups, domains or the role's default) which
// policies applied. Each SetPolicy replaces the whole record: it sets the
// type, empties the targets, then appends. Made, filled and read by one
// thread.
class KxPolicyBlockInfo {
 public:
  enum ePolicyTargetType {
    TARGET_NONE = -1,
    TARGET_DEFAULT = 0,
    TARGET_USER = 1,
    TARGET_IP = 2,
    TARGET_GROUP = 3,
    TARGET_NETWORK = 4,
    TARGET_DOMAIN = 5,
  };
  struct policyTargetAndName_t {
    KxWString targetName;
    KxWString policyName;
  };
  typedef std::vector<policyTargetAndName_t> targetList_t;

  KxPolicyBlockInfo() = default;
  virtual ~KxPolicyBlockInfo() = default;

  // TARGET_USER: (the user's path, policy).
  void SetPolicy(const KxUser& user, const KxWString& policy);
  // TARGET_DOMAIN: one (path, name) per pair, in order.
  void SetPolicy(const std::vector<std::pair<KxDirectoryPath, KxWString> >& policies);
  // TARGET_GROUP: one (path, name) per pair, in order.
  void SetPolicy(const std::vector<std::pair<KxGroup, KxWString> >& policies);
  // TARGET_NETWORK: ("<low> to <high>", policy).
  void SetPolicy(const KxInetAddress& lowAddr, const KxInetAddress& highAddr, const KxWString& policy);
  // TARGET_IP: (the address as text, policy).
  void SetPolicy(const KxInetAddress& addr, const KxWString& policy);
  // TARGET_DEFAULT: ("", policy).
  void SetPolicy(const KxWString& policy);

  ePolicyTargetType GetTargetType() const { return m_targetType; }
  const targetList_t& GetTargets() const { return m_targets; }
  // Carried with the record; nothing here fills it.
  const KxDisposition& GetDisposition() const { return m_disposition; }
  void SetDisposition(const KxDisposition& disposition) { m_disposition = disposition; }
  // Tests: any type with any list (an empty list included).
  void SetTargetsForTests(ePolicyTargetType type, const targetList_t& targets) {
    m_targetType = type;
    m_targets = targets;
  }

 private:
  void Reset(ePolicyTargetType type);
  void Add(const KxWString& target, const KxWString& policy) { m_targets.push_back({target, policy}); }

  KxDisposition m_disposition;
  targetList_t m_targets;
  ePolicyTargetType m_targetType = TARGET_NONE;
};

#endif
