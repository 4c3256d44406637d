/*
 * Finds the categories that administrators gave to a URL, per role or over all roles. Load gathers
 * the broker's records role by role into a Building, through GetCustomUrls, GetReCatUrlsByRole and
 * the two Save methods, and exchanges it with the live containers only once everything was read.
 * addUrl and addRegEx instead insert straight into the live containers. Both ways store the owned
 * object first and then hand its address to the role's list, and both compile expressions through
 * Compile.
 */
#include "KxCustomUrlList.h"

#include "IRecategorizedUrl.h"
#include "IRoleRecategorized.h"
#include "IView.h"
#include "KxApplication.h"
#include "KxBrokerAgent.h"
#include "cKXCatManager.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;

namespace {
const unsigned kCustomUrlListComponent = 0x01468000;
}  // namespace

KxCustomUrlList::KxCustomUrlList() : m_logger("FilteringService.Categories.Lookup") {}

KxCustomUrlList::~KxCustomUrlList() { clear(); }

void KxCustomUrlList::lookup(const KxUrl& url, KX_ROLE_ID role, std::vector<unsigned short>& out) const {
  KxSemReadLock<KxStripedRWMutex> r(m_lock);
  unsigned short value = 0;
  if (role != 0) {
    auto it = m_roleCustomsMap.find(role);
    if (it != m_roleCustomsMap.end() && it->second.Find(url, value)) out.push_back(value);
    // A role that has no list, or whose list has no match, leaves out unchanged; other roles are
    // not consulted.
    return;
  }
  for (const auto& [id, list] : m_roleCustomsMap) {
    if (list.Find(url, value)) out.push_back(value);
  }
}

bool KxCustomUrlList::isEmpty() const {
  KxSemReadLock<KxStripedRWMutex> r(m_lock);
  return m_roleCustomsMap.empty();
}

void KxCustomUrlList::RegisterForUpdate() {
  KxBrokerAgent::itself().RegisterForUpdate(this, &KxCustomUrlList::Load, MXE::kRecategorizedUrlType,
                                            KxUpdateOrder::Recategorized);
}

void KxCustomUrlList::DeregisterForUpdate() {
  KxBrokerAgent::itself().DeregisterForUpdate(this, &KxCustomUrlList::Load, MXE::kRecategorizedUrlType);
}

// The lists go first because they point into the two containers cleared after them. Takes no lock
// itself: Load calls it with the write lock held.
void KxCustomUrlList::clear() {
  m_roleCustomsMap.clear();
  m_urls.clear();
  m_regexs.clear();
}

void KxCustomUrlList::Load() {
  Building next;
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  {
    kstr::Lock<kstr::Mutex> view(broker.GetViewLock());
    try {
      GetCustomUrls(broker.GetKestrionRole(), next);
      broker.Loaded("a custom URL load");
    } catch (const std::exception& ex) {
      KxReportBrokerLoadFailure(ex, "KxCustomUrlList");
      // Nothing live has been touched yet, so leaving here discards only the partly filled
      // Building.
      return;
    }
  }
  KxSemWriteLock<KxStripedRWMutex> w(m_lock);
  clear();
  // Swapping maps and vectors keeps their elements where they are, so the pointers inside the new
  // lists stay valid.
  m_roleCustomsMap.swap(next.roles);
  m_urls.swap(next.urls);
  m_regexs.swap(next.regexs);
}

void KxCustomUrlList::GetCustomUrls(const RolePtr& mainRole, Building& out) {
  IViewPtr view = MXE::GetView(*mainRole);
  for (auto it = view->GetAllObjects<MXE::IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    GetReCatUrlsByRole(it.Current(), out);
  }
}

void KxCustomUrlList::GetReCatUrlsByRole(const RolePtr& role, Building& out) {
  for (auto it = MXE::GetRecategorizedUrls(*role)->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::IRecategorizedUrl> r = it.Current();
    // Evaluated once per entry, so a record with no URL and no expression passes without a
    // category; any other record lacking one throws and abandons the whole Load.
    auto category = [&] {
      kstr::refcnt_ptr<MXE::ICategory> c = r->GetCategory();
      if (!c) throw InvalidOperation("recategorised URL without a category");
      return static_cast<unsigned short>(c->GetExternalID());
    };
    for (std::uint32_t i = 0, n = r->GetUrlCount(); i < n; ++i) {
      SaveString(role->GetID().Object(), category(), r->GetUrl(i), out);
    }
    for (std::uint32_t i = 0, n = r->GetRegexCount(); i < n; ++i) {
      SaveRegEx(role->GetID().Object(), category(), r->GetRegex(i), out);
    }
  }
}

void KxCustomUrlList::SaveString(KX_ROLE_ID role, unsigned short category, const std::string& text, Building& out) {
  out.urls.push_back(std::make_unique<KxUrl>(text));
  // Growth of the vector moves only the unique_ptr, so the address handed to the list stays valid.
  out.roles[role].AddUrl(out.urls.back().get(), category, true);
}

std::unique_ptr<KxRegEx> KxCustomUrlList::Compile(const std::string& text) {
  std::string pattern = text;
  std::string optimized;
  // When Optimize returns false, the text is compiled as written.
  if (KxRegEx::Optimize(pattern, optimized)) pattern = optimized;
  try {
    return std::make_unique<KxRegEx>(pattern, true, false);
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Invalid Regex " << text);
    if (KxApplication::Exists()) {
      KxApplication::Itself()->Log(0x21460038, kCustomUrlListComponent, __FILE__, __LINE__, -1)
          << "KxCustomUrlList" << text << std::ends;
    }
    return nullptr;
  }
}

void KxCustomUrlList::SaveRegEx(KX_ROLE_ID role, unsigned short category, const std::string& text, Building& out) {
  std::unique_ptr<KxRegEx> regex = Compile(text);
  // Leaves before roles[role] would create an entry, so a role whose sole expression is invalid
  // stays absent from the map.
  if (!regex) return;
  out.regexs.push_back(std::move(regex));
  out.roles[role].AddRegex(out.regexs.back().get(), category, true);
}

void KxCustomUrlList::addUrl(const KxUrl& url, KX_ROLE_ID role, unsigned short category) {
  // Copied outside the lock, so that lookups wait only for the insertion. The next successful Load
  // drops the entry unless the broker holds it too, as it replaces all the lists.
  auto copy = std::make_unique<KxUrl>(url);
  KxSemWriteLock<KxStripedRWMutex> w(m_lock);
  m_urls.push_back(std::move(copy));
  m_roleCustomsMap[role].AddUrl(m_urls.back().get(), category, true);
}

void KxCustomUrlList::addRegEx(const std::string& text, KX_ROLE_ID role, unsigned short category) {
  std::unique_ptr<KxRegEx> regex = Compile(text);
  if (!regex) return;
  KxSemWriteLock<KxStripedRWMutex> w(m_lock);
  m_regexs.push_back(std::move(regex));
  m_roleCustomsMap[role].AddRegex(m_regexs.back().get(), category, true);
}
