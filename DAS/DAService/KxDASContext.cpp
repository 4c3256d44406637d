/*
 * Works out how two directory contexts overlap: in users, groups, both or neither. Depends takes
 * the signed distance between the two DNs from KxDASLDAPWrapper, has DependsLevel judge groups and
 * users separately, and merges both answers into one DASContextDependency. CheckCrossSet then
 * corrects one-sided answers between different DNs. The rest converts scopes to and from names and
 * prints a context.
 */
#include "KxDASContext.h"

#include "KxDASLDAPWrapper.h"

const std::string KxDASContext::c_wstrOneLevel = "OneLevel";
const std::string KxDASContext::c_wstrSubTree = "SubTree";
const std::string KxDASContext::c_wstrNone = "None";

KxDASContext::KxDASContext(const std::string& context, DASScopeType userScope, DASScopeType groupScope,
                           bool includeUsers, unsigned int contextID)
    : m_eUserScope(userScope),
      m_eGroupScope(groupScope),
      m_bIncludeUsers(includeUsers),
      m_uiContextID(contextID),
      m_strContext(context) {}

void KxDASContext::UseCustomFilters(const std::string& userFilter, const std::string& groupFilter) {
  m_bUseCustomFilters = true;
  m_strFilterUser = userFilter;
  m_strFilterGroup = groupFilter;
}

const std::string& KxDASContext::EScopeToString(DASScopeType scope) {
  switch (scope) {
    case SCOPE_ONELEVEL:
      return c_wstrOneLevel;
    case SCOPE_SUBTREE:
      return c_wstrSubTree;
    default:
      return c_wstrNone;
  }
}

// Matches the exact spelling, case included: "subtree" gives SCOPE_NONE, as an unknown name does.
DASScopeType KxDASContext::StringToEScope(const std::string& name) {
  if (name == c_wstrSubTree) return SCOPE_SUBTREE;
  if (name == c_wstrOneLevel) return SCOPE_ONELEVEL;
  return SCOPE_NONE;
}

namespace {

// Scopes outside the enumeration rank as none.
int Rank(DASScopeType scope) { return scope == SCOPE_SUBTREE ? 2 : (scope == SCOPE_ONELEVEL ? 1 : 0); }

}  // namespace

int KxDASContext::DependsLevel(int distance, DASScopeType rootScope, DASScopeType childScope) const {
  if (distance == KxDASLDAPWrapper::SameContext) {
    // At the same DN the answer has three values: 0 for equal scopes, 2 if the root's is wider, 1
    // if the child's is. Depends uses them as table indexes, so both must change together.
    const int root = Rank(rootScope), child = Rank(childScope);
    if (root == child) return 0;
    return root > child ? 2 : 1;
  }
  if (rootScope == SCOPE_SUBTREE) return 1;
  // A one-level root reaches the entry directly below it but nothing beneath that entry, so the
  // child must have no depth of its own.
  if (rootScope == SCOPE_ONELEVEL && distance == 1 && childScope == SCOPE_NONE) return 1;
  return 0;
}

DASContextDependency KxDASContext::CheckCrossSet(const KxDASContext* root, const KxDASContext* child, int distance,
                                                 DASContextDependency current) const {
  if (root->m_eUserScope == root->m_eGroupScope) return current;
  if (child->m_eUserScope == root->m_eGroupScope && child->m_eGroupScope == root->m_eUserScope) {
    // With root user SubTree and group OneLevel over a child with the two swapped, the narrower
    // scope is OneLevel: at distance 2 the dependency is dropped, at distance 1 it stays.
    const DASScopeType narrower =
        Rank(root->m_eUserScope) < Rank(root->m_eGroupScope) ? root->m_eUserScope : root->m_eGroupScope;
    if (Rank(narrower) == 0 || (narrower == SCOPE_ONELEVEL && distance > 1)) return DAS_CD_NO_DEPENDENCY;
  }
  return current;
}

DASContextDependency KxDASContext::Depends(const KxDASContext& other) const {
  const int i = KxDASLDAPWrapper::CheckDependency(other.m_strContext, m_strContext);
  if (i == 0) return DAS_CD_NO_DEPENDENCY;
  if (i == KxDASLDAPWrapper::SameContext) {
    // The row is the group result, the column the user result. Row 0, column 2 means equal groups
    // and a wider root user scope: DAS_CD_DEPENDS_ON_ROOT_USER. If each side is wider in one
    // scope, neither contains the other.
    static const DASContextDependency table[3][3] = {
        {DAS_CD_ROOT_SAME, DAS_CD_ROOT_DEPENDS_ON_USER, DAS_CD_DEPENDS_ON_ROOT_USER},
        {DAS_CD_ROOT_DEPENDS_ON_GROUP, DAS_CD_ROOT_DEPENDS_ON_FULL, DAS_CD_NO_DEPENDENCY},
        {DAS_CD_DEPENDS_ON_ROOT_GROUP, DAS_CD_NO_DEPENDENCY, DAS_CD_DEPENDS_ON_ROOT_FULL}};
    const int g = DependsLevel(i, other.m_eGroupScope, m_eGroupScope);
    const int u = DependsLevel(i, other.m_eUserScope, m_eUserScope);
    return table[g][u];
  }
  if (i > 0) {
    const int g = DependsLevel(i, other.m_eGroupScope, m_eGroupScope);
    const int u = DependsLevel(i, other.m_eUserScope, m_eUserScope);
    if (g && u) return DAS_CD_DEPENDS_ON_ROOT_FULL;
    if (!g && !u) return DAS_CD_NO_DEPENDENCY;
    return CheckCrossSet(&other, this, i, g ? DAS_CD_DEPENDS_ON_ROOT_GROUP : DAS_CD_DEPENDS_ON_ROOT_USER);
  }
  // This context is now the upper one, so the roles swap and the distance turns positive, as
  // DependsLevel compares it with 1.
  const int n = -i;
  const int g = DependsLevel(n, m_eGroupScope, other.m_eGroupScope);
  const int u = DependsLevel(n, m_eUserScope, other.m_eUserScope);
  if (g && u) return DAS_CD_ROOT_DEPENDS_ON_FULL;
  if (!g && !u) return DAS_CD_NO_DEPENDENCY;
  return CheckCrossSet(this, &other, n, g ? DAS_CD_ROOT_DEPENDS_ON_GROUP : DAS_CD_ROOT_DEPENDS_ON_USER);
}

void KxDASContext::PrintSelf(std::ostream& stream) {
  stream << "    Context: " << m_strContext << std::endl;
  stream << "    User scope: " << EScopeToString(m_eUserScope) << std::endl;
  stream << "    Group scope: " << EScopeToString(m_eGroupScope) << std::endl;
  stream << "\tLevel: " << m_uiContextID << std::endl;
  stream << "\tInclude group users: " << (m_bIncludeUsers ? "True" : "False") << std::endl;
}
