/*
 * Keeps the keyword expressions and search switches in step with the broker and answers which
 * categories a URL's text hits. A load collects patterns into a map keyed by role and category,
 * compiles it into a matcher and publishes that as a whole; the switches travel separately as one
 * atomic word. A search reads the switches, takes the current matcher, cuts the URL to the wanted
 * part, converts a query that isn't UTF-8, and hands the text to the matcher. Both loads go
 * through ReadBroker and change shared state only after it succeeds.
 */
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

// An empty matcher is put in first, so searches have a set to read even when the loads below fail.
KxKeywordList::KxKeywordList()
    : m_catRegMap(std::make_shared<const KxKeywordMatcher>()),
      m_anchorIStr("ASCII"),
      m_urlIStr("ASCII"),
      m_logger("FilteringService.Keywords") {
  loadSettings();
  loadKeywords();
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxKeywordList::loadKeywords, kKeywordType, KxUpdateOrder::Keywords);
    agent->RegisterForUpdate(this, &KxKeywordList::loadSettings, kSettingType, KxUpdateOrder::Keywords);
  }
}

// The broker agent was given this object's address, so the callbacks are withdrawn before anything
// is torn down. The methods and types must pair up with those registered in the constructor.
KxKeywordList::~KxKeywordList() {
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxKeywordList::loadKeywords, kKeywordType);
    agent->DeregisterForUpdate(this, &KxKeywordList::loadSettings, kSettingType);
  }
  clear();
}

bool KxKeywordList::ReadBroker(const std::function<void(KxBrokerAgent&)>& read) const {
  // Fetched outside the try so that the handler can reach it. Null when no agent is published; the
  // failure is then only logged.
  KxBrokerAgent* agent = KxBrokerAgent::Slot();
  try {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    // Released by unwinding before the catch block runs, so HandleException is called without this
    // lock.
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    read(broker);
    broker.Loaded("a keyword load");
    return true;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Error accessing Keywords from Arbiter: " << e.what());
    if (agent) agent->HandleException(e);
  }
  return false;
}

void KxKeywordList::loadSettings() {
  // Starting from off makes an absent setting count as off. The values stay local until the read
  // is complete, so an error halfway, such as a value that isn't a bool, changes neither switch.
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
  m_switches.store((searchUrl ? kSearchUrlBit : 0u) | (searchCgi ? kSearchCgiBit : 0u), std::memory_order_release);
}

void KxKeywordList::loadKeywords() {
  // Built from nothing on each load, so a deleted keyword disappears simply by not being collected
  // again.
  catRegExMap_t loaded;
  const bool read = ReadBroker([&](KxBrokerAgent& broker) {
    IViewPtr view = broker.GetView();
    for (auto it = view->GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      getKeywordsFromRole(loaded, *it.Current());
    }
  });
  if (!read) return;  // the partly built set goes with `loaded`
  // Compiled before the swap: searches go on with the old set meanwhile.
  auto compiled = std::make_shared<const KxKeywordMatcher>(std::move(loaded));
  std::lock_guard<KxCriticalSection> g(m_critical);
  Publish(std::move(compiled));
  // The old set goes with its last searcher; expressions held by requests live on.
}

void KxKeywordList::getKeywordsFromRole(catRegExMap_t& catRegMap, const IRole& role) const {
  const KX_ROLE_ID roleId = role.GetID().Object();
  for (auto it = GetKeywords(role)->GetIterator(); !it.AtEnd(); it.Next()) {
    refcnt_ptr<IKeyword> keyword = it.Current();
    refcnt_ptr<ICategory> category = keyword->GetCategory();
    if (!category) continue;  // its category was deleted
    const KX_CATEGORY_NUMBER catId = static_cast<KX_CATEGORY_NUMBER>(category->GetExternalID());
    // Plain keywords go in before regexes. This order is kept in the entry, and the first
    // expression that matches is the one reported.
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
  // Caught per pattern: an exception that got out would make ReadBroker fail and discard the whole
  // load. The expression is built before the map is touched, so a category whose patterns are all
  // rejected gets no entry.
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
  // Optimize may return a shorter equivalent, as ".*casino.*" becomes "casino"; that form is what
  // callers later see as the pattern text. When it declines, the pattern is used unchanged.
  if (!KxRegEx::Optimize(str, output)) output = str;
}

void KxKeywordList::Publish(std::shared_ptr<const KxKeywordMatcher> matcher) {
  // The old set goes here, unless a search or a thread's cache still holds it.
  m_catRegMap.Publish(std::move(matcher));
}

void KxKeywordList::clear() { Publish(std::make_shared<const KxKeywordMatcher>()); }

std::size_t KxKeywordList::findMatches(const std::string& str, KX_ROLE_ID roleId,
                                       std::map<unsigned short, KxRegExRef>& matches) const {
  matches.clear();
  // One load serves both tests, so the two switches come from the same reload.
  const unsigned switches = m_switches.load(std::memory_order_acquire);
  const bool searchUrl = (switches & kSearchUrlBit) != 0;
  const bool searchCgi = (switches & kSearchCgiBit) != 0;
  if (!searchUrl && !searchCgi) return 0;
  // Holds one set for the whole search, even if a reload publishes another meanwhile.
  const KxSnapshot<KxKeywordMatcher>::Reader matcher(m_catRegMap);
  if (matcher->Empty()) return 0;
  // The searched text, in a buffer the thread keeps between requests.
  thread_local std::string text;
  // Not find_first_of: it calls memchr on the two characters for every byte.
  std::string::size_type p = std::string::npos;
  for (std::string::size_type i = 0; i < str.size(); ++i) {
    if (str[i] == '?' || str[i] == '#') {
      p = i;
      break;
    }
  }
  // From here p is the place in `text` where the query begins. For "a/b?q=x#y" p is 3; a
  // query-only search keeps "q=x#y" and resets p to 0, while a search of both parts keeps the
  // whole text and p stays 3.
  if (searchCgi && !searchUrl) {
    if (p == std::string::npos) return 0;
    text.assign(str, p + 1, std::string::npos);
    p = 0;
  } else if (searchUrl && !searchCgi) {
    // Without a delimiter p is npos, and assign then copies the whole string.
    text.assign(str, 0, p);
  } else {
    text.assign(str);
  }
  if (text.empty()) return 0;
  if (searchCgi && p != std::string::npos) {
    // Only the part from p on is tested and converted; the path before it keeps its bytes. The
    // view points into `text`, so the result is built in `converted` before `text` is changed.
    const std::string_view query = std::string_view(text).substr(p);
    if (!KxIString::IsUTF8(query)) {
      KxIString conversion("ASCII");
      std::string converted;
      conversion.Assign(query, KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()));
      conversion.GetString(converted, "UTF8");
      text.replace(p, std::string::npos, converted);
    }
  }
  matcher->Find(text, roleId, matches);
  return matches.size();
}

void KxKeywordList::getCategories(std::vector<unsigned short>& categories) const {
  // The copy keeps the set alive during the loop if a reload replaces it. Categories are appended,
  // and one used by two roles appears twice.
  const std::shared_ptr<const KxKeywordMatcher> matcher = m_catRegMap.Copy();
  for (const auto& entry : matcher->GetEntries()) {
    if (!entry.second.empty()) categories.push_back(entry.first.catId);
  }
}

// Each getter loads the word anew, so calls to both may straddle a reload; findMatches therefore
// doesn't use them.
bool KxKeywordList::isSearchURL() const { return (m_switches.load(std::memory_order_acquire) & kSearchUrlBit) != 0; }

bool KxKeywordList::isSearchCGI() const { return (m_switches.load(std::memory_order_acquire) & kSearchCgiBit) != 0; }
