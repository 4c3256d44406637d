/*
 * Records the policies that applied and the kind of target they came through. Each overload goes
 * through Reset and then Add, and differs in the type it sets and in how it renders its target as
 * text.
 */
#include "KxPolicyBlockInfo.h"

#include "KxIString.h"
#include "KxNetwork.h"

namespace {
KxWString AddressText(const KxInetAddress& addr) {
  KxWString text;
  KxIString::UTF8ToWide(KxNetwork::InetNtoa(addr), text);
  return text;
}
}  // namespace

// Leaves the disposition as it was, so one set earlier outlives a later SetPolicy.
void KxPolicyBlockInfo::Reset(ePolicyTargetType type) {
  m_targetType = type;
  m_targets.clear();
}

void KxPolicyBlockInfo::SetPolicy(const KxUser& user, const KxWString& policy) {
  Reset(TARGET_USER);
  Add(user.getPath(), policy);
}

// An empty list still sets the type, which leaves TARGET_DOMAIN with no targets.
void KxPolicyBlockInfo::SetPolicy(const std::vector<std::pair<KxDirectoryPath, KxWString> >& policies) {
  Reset(TARGET_DOMAIN);
  for (const auto& [path, name] : policies) Add(path.getPath(), name);
}

void KxPolicyBlockInfo::SetPolicy(const std::vector<std::pair<KxGroup, KxWString> >& policies) {
  Reset(TARGET_GROUP);
  for (const auto& [group, name] : policies) Add(group.getPath(), name);
}

void KxPolicyBlockInfo::SetPolicy(const KxInetAddress& lowAddr, const KxInetAddress& highAddr,
                                  const KxWString& policy) {
  Reset(TARGET_NETWORK);
  Add(AddressText(lowAddr) + KxWString(L" to ") + AddressText(highAddr), policy);
}

void KxPolicyBlockInfo::SetPolicy(const KxInetAddress& addr, const KxWString& policy) {
  Reset(TARGET_IP);
  Add(AddressText(addr), policy);
}

void KxPolicyBlockInfo::SetPolicy(const KxWString& policy) {
  Reset(TARGET_DEFAULT);
  Add(KxWString(), policy);
}
