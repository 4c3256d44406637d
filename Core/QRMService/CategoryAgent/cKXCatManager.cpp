/*
 * Keeps an in-memory table of categories keyed by number and answers lookups from it. A load walks
 * the role's category tree into a local map and then swaps that map in under the write lock, so
 * readers see either the old table or the new one. Lookups copy their results out while holding
 * the read lock, and the records they return carry a pointer to this manager, through which names
 * and descriptions are fetched later. A broker change reaches the same path through Execute, which
 * calls Load.
 */
#include "cKXCatManager.h"

#include "KxApplication.h"
#include "KxBrokerAgent.h"
#include "KxException.h"
#include "Mutex.h"

namespace {
const char kNoSuchCategory[] = "the requested category number does not exist";
const unsigned kCatManagerComponent = 0x01468000;
const KxErrorCode kBrokerFailureEvent = 0x41460035;
}  // namespace

cKXCatManager::cKXCatManager(std::uint64_t configKey) : m_configKey(configKey) {}

cKXCatManager::~cKXCatManager() { unload(); }

void cKXCatManager::RegisterForUpdate() {
  // Execute is virtual, so the callback runs the override of the object that registered, not
  // necessarily this class's version.
  KxBrokerAgent::itself().RegisterForUpdate(this, &cKXCatManager::Execute, kstr::PolicyBroker::MXE::kCategoryType,
                                            KxUpdateOrder::Categories);
}

void cKXCatManager::DeregisterForUpdate() {
  KxBrokerAgent::itself().DeregisterForUpdate(this, &cKXCatManager::Execute, kstr::PolicyBroker::MXE::kCategoryType);
}

// Hierarchy comes before reputation here. Both are 16-bit, so the compiler would not notice if
// they were swapped.
cKXCategory cKXCatManager::Make(const categoryEntry& e) const {
  return cKXCategory(e.categoryNumber, e.parentCategory, this, e.hierarchy, e.reputation);
}

void cKXCatManager::getCategoryList(std::vector<cKXCategory>& out) const {
  KxSemReadLock<KxStripedRWMutex> r(m_locker);
  for (const auto& [number, e] : m_categories) {
    // 65535 is hidden only from this listing; createCategory and getChildCategories still find it.
    if (number != 65535) out.push_back(Make(e));
  }
}

void cKXCatManager::getChildCategories(KX_CATEGORY_NUMBER parent, std::vector<cKXCategory>& out) const {
  KxSemReadLock<KxStripedRWMutex> r(m_locker);
  // There is no index by parent, so this scans the whole table. Only direct children match, not
  // grandchildren.
  for (const auto& [number, e] : m_categories) {
    if (e.parentCategory == parent) out.push_back(Make(e));
  }
}

cKXCategory cKXCatManager::createCategory(KX_CATEGORY_NUMBER number) const {
  {
    KxSemReadLock<KxStripedRWMutex> r(m_locker);
    auto it = m_categories.find(number);
    if (it != m_categories.end()) return Make(it->second);
  }
  throw KxException(kNoSuchCategory);
}

void cKXCatManager::getText(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language,
                            Text which) const {
  // Tells an unknown number, which throws, from a known number that lacks the language, which
  // falls back to language 0.
  bool known = false;
  {
    KxSemReadLock<KxStripedRWMutex> r(m_locker);
    auto it = m_categories.find(number);
    if (it != m_categories.end()) {
      known = true;
      for (const categoryDescription& d : it->second.descriptions) {
        if (d.language == language) {
          out = which == Text::Name ? d.name : d.description;
          return;
        }
      }
    }
  }
  if (!known) throw KxException(kNoSuchCategory);
  // Ends the fallback. Language 9 on an entry holding only language 0 misses, calls again with 0
  // and finds the text; a miss at 0 gives an empty string. The read lock is already released here,
  // so the second call takes it afresh.
  if (language == 0) {
    out.clear();
  } else if (which == Text::Name) {
    getCategoryName(out, number, 0);
  } else {
    getCategoryDesc(out, number, 0);
  }
}

void cKXCatManager::getCategoryName(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language) const {
  getText(out, number, language, Text::Name);
}

void cKXCatManager::getCategoryDesc(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG language) const {
  getText(out, number, language, Text::Description);
}

bool cKXCatManager::isCustomCategory(KX_CATEGORY_NUMBER number) {
  KxSemReadLock<KxStripedRWMutex> r(m_locker);
  return m_categories.count(number) != 0;
}

KxWString cKXCatManager::GetPolicyServerPath() { return L"/QRMServer/Global/Policy/Categories/Kestrion"; }

void cKXCatManager::unload() {
  KxSemWriteLock<KxStripedRWMutex> w(m_locker);
  m_categories.clear();
}

void cKXCatManager::addCategory(KX_CATEGORY_NUMBER number, KX_CATEGORY_NUMBER parent, const std::string& name,
                                const std::string& description) {
  categoryEntry e;
  e.descriptionCount = 1;
  // Language 0 is what getText falls back to, so this text answers for every language.
  e.descriptions.push_back(categoryDescription{0, name, description});
  e.categoryNumber = number;
  e.parentCategory = parent;
  KxSemWriteLock<KxStripedRWMutex> w(m_locker);
  // Replaces an existing entry whole, so its earlier reputation and hierarchy become 0.
  m_categories[number] = std::move(e);
}

void KxReportBrokerLoadFailure(const std::exception& ex, const char* source) {
  // Runs for every failure, outages included; only the event below is conditional.
  KxBrokerAgent::itself().HandleException(ex);
  // The broker's outage is told through its agent's record, not per load.
  if (!KxBrokerAgent::IsOutage(ex) && KxApplication::Exists()) {
    KxApplication::Itself()->Log(kBrokerFailureEvent, kCatManagerComponent, __FILE__, __LINE__, -1)
        << source << ex.what() << std::ends;
  }
}

void cKXCatManager::LoadWith(const char* source, const std::function<void(KxBrokerAgent&, categoryMap_t&)>& fill) {
  // Declared before the view lock, so it is destroyed after it. Following the swap it holds the
  // previous entries, which are then freed with both locks released.
  categoryMap_t table;
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  kstr::Lock<kstr::Mutex> view(broker.GetViewLock());
  try {
    // If this or Loaded throws, the swap is never reached and m_categories is untouched. The
    // report in the handler still runs under the view lock.
    fill(broker, table);
    broker.Loaded("a category load");
    KxSemWriteLock<KxStripedRWMutex> w(m_locker);
    m_categories.swap(table);
  } catch (const std::exception& ex) {
    KxReportBrokerLoadFailure(ex, source);
  }
}

void cKXCatManager::Load() {
  LoadWith("cKXCatManager", [this](KxBrokerAgent& broker, categoryMap_t& table) {
    LoadCategories(broker.GetKestrionRole(), table);
  });
}

void cKXCatManager::LoadCategories(const RolePtr& role, categoryMap_t& out) {
  kstr::PolicyBroker::CategoryTree tree;
  kstr::PolicyBroker::MakeTree(role->GetCategories(), tree);
  // The root node is only a container: its children are stored, the root itself is not.
  GetAllSubCategories(tree.Root(), tree, out);
}

void cKXCatManager::GetAllSubCategories(const kstr::PolicyBroker::CategoryTree::Node& node,
                                        const kstr::PolicyBroker::CategoryTree& tree, categoryMap_t& out) {
  for (const auto& child : node.children) {
    GetCategoryDataFromOm(child->value, out);
    GetAllSubCategories(*child, tree, out);
  }
}

void cKXCatManager::GetCategoryDataFromOm(const kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory>& category,
                                          categoryMap_t& out) const {
  const KX_CATEGORY_NUMBER number = static_cast<KX_CATEGORY_NUMBER>(category->GetExternalID());
  categoryDescription d;
  d.language = 0;
  d.description = category->GetDescription();
  d.name = category->GetName();
  const std::uint16_t hierarchy = category->GetHierarchy();
  const std::uint16_t reputation = category->GetReputation();
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory> parent = category->GetParent();
  // A number met again overwrites the earlier entry, so the last one visited wins.
  categoryEntry& e = out[number];
  e.descriptionCount = 1;
  e.descriptions.assign(1, d);
  e.categoryNumber = number;
  // Taken from the category itself, not from its place in the tree, so a parent belonging to
  // another role keeps its number. 0 means no parent.
  e.parentCategory = parent ? static_cast<KX_CATEGORY_NUMBER>(parent->GetExternalID()) : 0;
  e.reputation = reputation;
  e.hierarchy = hierarchy;
}
