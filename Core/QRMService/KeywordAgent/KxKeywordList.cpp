#include "KxKeywordList.h"

#include <mutex>
#include <utility>

#include "IKeyword.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

const char* const kSearchUrl = "QRMServer/Global/Keywords/SearchUrl";
const char* const kSearchCgi = "QRMServer/Global/Keywords/SearchCgi";

}  // namespace

KxKeywordList::KxKeywordList() : m_anchorIStr("ASCII"), m_urlIStr("ASCII"), m_logger("FilteringService.Keywords") {
  loadSettings();
  loadKeywords();
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxKeywordList::loadKeywords, kKeywordType, KxUpdateOrder::Keywords);
    agent->RegisterForUpdate(this, &KxKeywordList::loadSettings, kSettingType, KxUpdateOrder::Keywords);
  }
}

KxKeywordList::~KxKeywordList() {
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxKeywordList::loadKeywords, kKeywordType);
    agent->DeregisterForUpdate(this, &KxKeywordList::loadSettings, kSettingType);
  }
  clear();
}

bool KxKeywordList::ReadBroker(const std::function<void(KxBrokerAgent&)>& read) const {
  KxBrokerAgent* agent = KxBrokerAgent::Slot();
  try {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    read(broker);
    return true;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Error accessing Keywords from Arbiter: " << e.what());
    if (agent) agent->HandleException(e);
  }
  return false;
}

void KxKeywordList::loadSettings() {
  bool searchUrl = false;
  bool searchCgi = false;
  const bool read = ReadBroker([&](KxBrokerAgent& broker) {
    refcnt_ptr<ISettings> settings = broker.GetWebFiltering()->GetSettings();
    for (auto it = settings->GetSettings()->GetIterator(); !it.AtEnd(); it.Next()) {
      const std::string name = it.Current()->GetName();
      if (name == kSearchUrl) {
        searchUrl = it.Current()->GetValue().GetBool();
      } else if (name == kSearchCgi) {
        searchCgi = it.Current()->GetValue().GetBool();
      }
    }
  });
  if (!read) return;
  std::lock_guard<KxCriticalSection> g(m_critical);
  m_isSearchURL = searchUrl;
  m_isSearchCGI = searchCgi;
}

void KxKeywordList::loadKeywords() {
  catRegExMap_t loaded;
  const bool read = ReadBroker([&](KxBrokerAgent& broker) {
    IViewPtr view = broker.GetView();
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      getKeywordsFromRole(loaded, *it.Current());
    }
  });
  if (!read) return;  // the partly built set goes with `loaded`
  {
    std::lock_guard<KxCriticalSection> g(m_critical);
    clear();
    m_catRegMap.swap(loaded);
  }
  // `loaded` is empty here; expressions still held by requests live on.
}

void KxKeywordList::getKeywordsFromRole(catRegExMap_t& catRegMap, const IRole& role) const {
  const KX_ROLE_ID roleId = role.GetID().Object();
  for (auto it = GetKeywords(role)->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<IKeyword> keyword = it.Current();
    refcnt_ptr<ICategory> category = keyword->GetCategory();
    if (!category) continue;  // its category was deleted
    const KX_CATEGORY_NUMBER catId = static_cast<KX_CATEGORY_NUMBER>(category->GetExternalID());
    for (std::uint32_t i = 0; i < keyword->GetKeywordCount(); ++i) {
      addPattern(catRegMap, keyword->GetKeyword(i), roleId, catId);
    }
    for (std::uint32_t i = 0; i < keyword->GetRegexCount(); ++i) {
      addPattern(catRegMap, keyword->GetRegex(i), roleId, catId);
    }
  }
}

void KxKeywordList::addPattern(catRegExMap_t& catRegMap, const std::string& pattern, KX_ROLE_ID roleId,
                               KX_CATEGORY_NUMBER catId) const {
  try {
    std::string working;
    preprocess(pattern, working);
    KxRegExRef re = std::make_shared<const KxRegEx>(working, true, false);
    catRegMap[catRegExCacheKey_t{roleId, catId}].push_back(std::move(re));
  } catch (const std::exception&) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Invalid keyword pattern: " << pattern);
  }
}

void KxKeywordList::preprocess(const std::string& str, std::string& output) const {
  if (!KxRegEx::Optimize(str, output)) output = str;
}

void KxKeywordList::clear() { m_catRegMap.clear(); }

std::size_t KxKeywordList::findMatches(const std::string& str, KX_ROLE_ID roleId,
                                       std::map<unsigned short, KxRegExRef>& matches) {
  matches.clear();
  std::lock_guard<KxCriticalSection> g(m_critical);
  if (!m_isSearchURL && !m_isSearchCGI) return 0;
  std::string text = str;
  std::string::size_type p = text.find_first_of("#?");
  if (m_isSearchCGI && !m_isSearchURL) {
    if (p == std::string::npos) return 0;
    text.erase(0, p + 1);
    p = 0;
  } else if (m_isSearchURL && !m_isSearchCGI) {
    if (p != std::string::npos) text.erase(p);
  }
  if (text.empty()) return 0;
  if (m_isSearchCGI && p != std::string::npos) {
    const std::string query = text.substr(p);
    if (!KxIString::IsUTF8(query)) {
      std::string converted;
      m_anchorIStr.Assign(query, KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()));
      m_anchorIStr.GetString(converted, "UTF8");
      text.replace(p, std::string::npos, converted);
    }
  }
  for (const auto& entry : m_catRegMap) {
    if (roleId != 0 && roleId != entry.first.roleId) continue;
    for (const KxRegExRef& re : entry.second) {
      if (re->Search(text)) {
        matches[entry.first.catId] = re;
        break;
      }
    }
  }
  return matches.size();
}

void KxKeywordList::getCategories(std::vector<unsigned short>& categories) const {
  std::lock_guard<KxCriticalSection> g(m_critical);
  for (const auto& entry : m_catRegMap) {
    if (!entry.second.empty()) categories.push_back(entry.first.catId);
  }
}

bool KxKeywordList::isSearchURL() const {
  std::lock_guard<KxCriticalSection> g(m_critical);
  return m_isSearchURL;
}

bool KxKeywordList::isSearchCGI() const {
  std::lock_guard<KxCriticalSection> g(m_critical);
  return m_isSearchCGI;
}
