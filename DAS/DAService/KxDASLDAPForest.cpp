/*
 * Holds the search contexts and pattern filters of one directory server and weeds out contexts
 * that do not fit together. AddContext files include contexts in one list and exclude contexts in
 * a map under their ID, which ties them to the include context with the same ID. Validate first
 * checks the excludes against their own include through ValidateExclude, then folds covered
 * includes into the context that covers them. The raw pointers in these containers are owning,
 * except those in m_tContextsExcludeGroup, which point at contexts the exclude map owns.
 * ValidateExclude fills that list, so it stays empty until validation.
 */
#include "KxDASLDAPForest.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "KxDASEvent.h"
#include "KxDASLogger.h"

namespace {

// Raised for exclude and include contexts alike; the event text tells which one was removed and
// why.
const KxErrorCode kEventContextRemoved = 0x315C001F;

}  // namespace

KxDASLDAPForest::KxDASLDAPForest() = default;

KxDASLDAPForest::~KxDASLDAPForest() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  for (KxDASContext* c : m_tContexts) delete c;
  for (auto& group : m_tContextsExclude) {
    for (KxDASContext* c : group.second) delete c;
  }
  for (KxDASFilter* f : m_tGroupFilters) delete f;
  for (KxDASFilter* f : m_tUserFilters) delete f;
  // These pointers alias contexts already deleted through m_tContextsExclude, so the list is only
  // emptied; deleting here would free them twice.
  m_tContextsExcludeGroup.clear();
}

void KxDASLDAPForest::Hostname(const std::string& hostname) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  m_strHostname = hostname;
}

const std::string& KxDASLDAPForest::Hostname() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_strHostname;
}

const KxDASLDAPForest::FilterList_t& KxDASLDAPForest::UserFilters() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tUserFilters;
}

const KxDASLDAPForest::FilterList_t& KxDASLDAPForest::GroupFilters() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tGroupFilters;
}

const KxDASLDAPForest::ContextList_t& KxDASLDAPForest::Contexts() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tContexts;
}

const KxDASLDAPForest::ContextListMap_t& KxDASLDAPForest::ExcludedContexts() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tContextsExclude;
}

const KxDASLDAPForest::ContextConstList_t& KxDASLDAPForest::ExcludedContextsGroup() {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  return m_tContextsExcludeGroup;
}

std::string KxDASLDAPForest::DescribeShort(const KxDASContext& c) {
  return "[" + c.Context() + "] U(" + KxDASContext::EScopeToString(c.UserScope()) + ")" + " G(" +
         KxDASContext::EScopeToString(c.GroupScope()) + ")";
}

std::string KxDASLDAPForest::Describe(const KxDASContext& c) {
  return DescribeShort(c) + " IU(" + (c.IncludeUsers() ? "T" : "F") + ")";
}

void KxDASLDAPForest::AddContext(const std::string& context, DASScopeType userScope, DASScopeType groupScope,
                                 bool exclude, bool includeGroupUsers, bool useCustomFilters,
                                 const std::string& filterUser, const std::string& filterGroup, unsigned int level) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  auto created = std::make_unique<KxDASContext>(context, userScope, groupScope, includeGroupUsers, level);
  if (useCustomFilters) created->UseCustomFilters(filterUser, filterGroup);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Read context ID(" << level << ")"
                                                          << " - " << Describe(*created));
  // The index operator creates the group on the first exclude with this ID. The matching include
  // need not exist yet, so includes and excludes may be added in either order.
  ContextList_t& list = exclude ? m_tContextsExclude[level] : m_tContexts;
  // The unique_ptr keeps ownership until push_back has succeeded; releasing it first would leak
  // the context if the vector failed to grow.
  list.push_back(created.get());
  created.release();
}

void KxDASLDAPForest::AddUserFilter(const std::string& pattern, const std::string& replace, DASFilterType type) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  auto filter = std::make_unique<KxDASFilter>(pattern, replace, type);
  m_tUserFilters.push_back(filter.get());
  filter.release();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Host: " << m_strHostname << ". Added user filter " << static_cast<int>(type)
                                                << " to find <" << pattern << "> and replace with <" << replace << ">");
}

// The pattern is not checked here: a broken regex such as "(" is still stored, and IsValid on the
// filter tells the difference.
void KxDASLDAPForest::AddGroupFilter(const std::string& pattern, const std::string& replace, DASFilterType type) {
  std::lock_guard<KxCriticalSection> lock(m_tLock);
  auto filter = std::make_unique<KxDASFilter>(pattern, replace, type);
  m_tGroupFilters.push_back(filter.get());
  filter.release();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Host: " << m_strHostname << ". Added group filter " << static_cast<int>(type)
                                                << " to find <" << pattern << "> and replace with <" << replace << ">");
}

void KxDASLDAPForest::ValidateExclude(const KxDASContext* parent) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Parent include context ["
                                           << parent->Context() << "]"
                                           << " ID(" << parent->ContextID() << ")"
                                           << " U(" << KxDASContext::EScopeToString(parent->UserScope()) << ")"
                                           << " G(" << KxDASContext::EScopeToString(parent->GroupScope()) << ")"
                                           << " IU(" << (parent->IncludeUsers() ? "T" : "F") << ")");
  auto group = m_tContextsExclude.find(parent->ContextID());
  if (group == m_tContextsExclude.end()) return;
  ContextList_t kept;
  for (KxDASContext* e : group->second) {
    const DASContextDependency d = e->Depends(*parent);
    // Each of the three dependence results is enough to keep an exclude, and so is an equal
    // context. With parent ou=a,dc=x, the exclude ou=c,ou=a,dc=x stays while ou=b,dc=x goes.
    if (d == DAS_CD_DEPENDS_ON_ROOT_FULL || d == DAS_CD_DEPENDS_ON_ROOT_USER || d == DAS_CD_DEPENDS_ON_ROOT_GROUP ||
        d == DAS_CD_ROOT_SAME) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Kept exclude context " << Describe(*e));
      if (e->IncludeUsers()) m_tContextsExcludeGroup.push_back(e);
      kept.push_back(e);
    } else {
      const std::string text =
          "Removed exclude context " + Describe(*e) + " because it is not a dependent of " + DescribeShort(*parent);
      DAS_LOG(KxDASLogger::eSeverityError, text);
      DAS_EVENT(kEventContextRemoved, text);
      // No list refers to it any more.
      std::erase(m_tContextsExcludeGroup, e);
      delete e;
    }
  }
  group->second.swap(kept);
  // An emptied group is erased so that ExcludedContexts shows no ID without contexts.
  if (group->second.empty()) m_tContextsExclude.erase(group);
}

void KxDASLDAPForest::Validate() {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Validating exclude contexts.");
  // Excludes go first, while they still carry the ID of their own include. After a merge,
  // ou=b,dc=x filed under ou=a,dc=x would be compared with the wider dc=x and wrongly pass.
  if (!m_tContextsExclude.empty()) {
    const ContextList_t includes = m_tContexts;
    for (const KxDASContext* c : includes) ValidateExclude(c);
  }
  if (m_tContexts.size() < 2) return;
  DAS_LOG(KxDASLogger::eSeverityDebug, "Validating include contexts.");
  bool dropped = true;
  // Each drop invalidates the indexes and possibly root itself, so the scan starts again from the
  // front. It ends because every further round has removed one context.
  while (dropped) {
    dropped = false;
    for (std::size_t i = 0; i < m_tContexts.size() && !dropped; ++i) {
      KxDASContext* root = m_tContexts[i];
      DAS_LOG(KxDASLogger::eSeverityDebug, "Root include context: " << Describe(*root));
      for (std::size_t j = i + 1; j < m_tContexts.size(); ++j) {
        KxDASContext* child = m_tContexts[j];
        const DASContextDependency d = child->Depends(*root);
        if (d == DAS_CD_NO_DEPENDENCY) {
          DAS_LOG(KxDASLogger::eSeverityDebug, "Kept include context: " << Describe(*child));
          continue;
        }
        // Each pair is compared once, with the later context as child. Any other dependency means
        // that root is the covered one or that both are equal, so root goes: dc=x with ID 1 and
        // again with ID 2 leaves ID 2.
        const bool childInside =
            d == DAS_CD_DEPENDS_ON_ROOT_FULL || d == DAS_CD_DEPENDS_ON_ROOT_USER || d == DAS_CD_DEPENDS_ON_ROOT_GROUP;
        KxDASContext* drop = childInside ? child : root;
        KxDASContext* keep = childInside ? root : child;
        auto moved = m_tContextsExclude.find(drop->ContextID());
        // With equal IDs the excludes already sit under the kept context's key, so there is
        // nothing to move.
        if (moved != m_tContextsExclude.end() && drop->ContextID() != keep->ContextID()) {
          ContextList_t contexts;
          contexts.swap(moved->second);
          m_tContextsExclude.erase(moved);
          ContextList_t& target = m_tContextsExclude[keep->ContextID()];
          for (KxDASContext* e : contexts) {
            // The stored ID must follow the map key. The objects themselves are moved, not copied,
            // so the pointers in m_tContextsExcludeGroup stay valid.
            e->ContextID(keep->ContextID());
            target.push_back(e);
          }
        }
        // Built before the delete below, because the text reads both contexts.
        const std::string text =
            "Removed include context " + Describe(*drop) + " because it is a dependent of " + DescribeShort(*keep);
        DAS_LOG(KxDASLogger::eSeverityError, text);
        DAS_EVENT(kEventContextRemoved, text);
        m_tContexts.erase(std::find(m_tContexts.begin(), m_tContexts.end(), drop));
        delete drop;
        dropped = true;
        break;
      }
    }
  }
}

void KxDASLDAPForest::PrintSelf(std::ostream& stream, PrintSelfLevel) {
  stream << "    Hostname: " << m_strHostname << std::endl;
  stream << "    Contexts: " << std::endl;
  for (KxDASContext* c : m_tContexts) c->PrintSelf(stream);
  stream << "    Contexts (Excluded): " << std::endl;
  // Groups print in ascending ID order, the order of the map.
  for (auto& group : m_tContextsExclude) {
    for (KxDASContext* c : group.second) c->PrintSelf(stream);
  }
  stream << "    Group filters " << std::endl;
  for (KxDASFilter* f : m_tGroupFilters) f->PrintSelf(stream);
  stream << "    User filters " << std::endl;
  for (KxDASFilter* f : m_tUserFilters) f->PrintSelf(stream);
}
