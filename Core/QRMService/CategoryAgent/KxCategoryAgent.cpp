/*
 * Finds the categories of a URL by running it through a chain of stages: custom filter,
 * categorisation engine, supplemental database (RTU), address check, main database, embedded URL
 * and regular expressions. A stage appends to a shared list and raises flags through references,
 * and a hit in an early stage can end the chain. Numbers become category objects through
 * createCategory, custom range first. Each of the two databases has its own read lock, taken
 * inside the stage that reads it, so no database lock is held while the engine is asked.
 */
#include "KxCategoryAgent.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "KxCatEngineAgent.h"
#include "KxDatabase.h"
#include "KxException.h"
#include "KxFixedCategories.h"
#include "KxOutsideWait.h"
#include "KxQRMSvrIniParameters.h"
#include "KxThreadScratch.h"
#include "ReverseDnsCache.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

// Not all of these end up as categories: LookupDatabase turns 162, 165 and 199 into flags, and 153
// from the supplemental database empties the list.
unsigned short KxCategoryAgent::s_privateIpCatNumber = 149;
unsigned short KxCategoryAgent::s_networkErrorCatNumber = 152;
unsigned short KxCategoryAgent::s_uncategorizedCatNumber = 153;
unsigned short KxCategoryAgent::s_embeddedUrlNumber = 162;
unsigned short KxCategoryAgent::s_safeSearchCatNumber = 165;
unsigned short KxCategoryAgent::s_RecommendRealTimeContentScanCatNumber = 199;
unsigned short KxCategoryAgent::s_miscellaneousCatNumber = 146;
unsigned short KxCategoryAgent::s_dynamicContentCatNumber = 151;
unsigned short KxCategoryAgent::s_MessageBoardsAndClubsCatNumber = 112;
unsigned short KxCategoryAgent::s_protocolCatNumber = 1801;

namespace {
// Stage states of the integration connection.
void Enter(KxDALTConnection* conn, int index, const char* text) {
  // Lookups may run without an integration connection; they then pass null and record no stage.
  if (conn) conn->enterState(index, text);
}
const char kState51[] = "searching the filter list for url";
const char kState52[] = "searching the database for url";
const char kState53[] = "searching for regex in url";
const char kState55[] = "searching RTU database for url/regex";
const char kState60[] = "catengine agent lookup";
const KxOutsideWait::Site kCategoryHitsSite;  // once per request

}  // namespace

// ---------------------------------------------------------------------------
// Category services

cKXCategory KxCategoryAgent::createCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason) {
  // A number in the custom range that the custom table cannot create falls through to the main
  // manager. What the main manager throws goes on to the caller, so callers either catch it or use
  // AddCategory.
  if (m_customCategories->isCustomCategory(number)) {
    try {
      cKXCategory c = m_customCategories->createCategory(number);
      c.setReason(reason);
      return c;
    } catch (const KxException&) {
      // Not a custom category after all: the main manager decides.
    }
  }
  cKXCategory c = m_catManager->createCategory(number);
  c.setReason(reason);
  return c;
}

namespace {
// Shared by all threads and kept for the life of the process: the numbers already warned about.
std::mutex g_missingFixedLock;
std::set<KX_CATEGORY_NUMBER> g_missingFixed;
}  // namespace

bool KxFixedCategories::Create(KxCategoryAgent& agent, KX_CATEGORY_NUMBER number, std::uint16_t reason,
                               cKXCategory& out) {
  try {
    out = agent.createCategory(number, reason);
    return true;
  } catch (const std::exception&) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(g_missingFixedLock);
      // insert reports true only for a number not yet in the set, so a missing category met by
      // thousands of lookups is logged once. The lock is released before the logging.
      first = g_missingFixed.insert(number).second;
    }
    if (first) {
      static const kstr::diag::KxLogger logger("FilteringService.Categories.Lookup");
      DIAG_LOG(logger, LV_WARN,
               "KxCategoryAgent: category " << number
                                            << " is not in the category data; lookups that need it go without it");
    }
    return false;
  }
}

void KxFixedCategories::ResetForTests() {
  std::lock_guard<std::mutex> lock(g_missingFixedLock);
  g_missingFixed.clear();
}

// A role may also name a master category: the custom table adds its own
// range only, so that a list names each number once (a number outside the
// range is the main manager's, as createCategory has it).
void KxCategoryAgent::AppendCustomRange(Categories_t& custom, Categories_t& out) const {
  // Entries are moved out of `custom`, so the caller must not read that list afterwards.
  for (cKXCategory& c : custom) {
    if (m_customCategories->isCustomCategory(c.getNumber())) out.push_back(std::move(c));
  }
}

void KxCategoryAgent::getCategoryList(Categories_t& out) {
  m_catManager->getCategoryList(out);
  Categories_t custom;
  m_customCategories->getCategoryList(custom);
  AppendCustomRange(custom, out);
}

void KxCategoryAgent::getChildCategories(KX_CATEGORY_NUMBER parent, Categories_t& out) const {
  // Cleared here, so earlier contents of `out` are lost; getCategoryList does no such clearing of
  // its own.
  out.clear();
  m_catManager->getChildCategories(parent, out);
  Categories_t custom;
  m_customCategories->getChildCategories(parent, custom);
  AppendCustomRange(custom, out);
}

// Turns a number that cannot be created into a warning and false, so one unknown category does not
// cost a lookup the others. `stage` is only the start of the log text. On true the new category is
// the last of `cats`, which AddRTUCats relies on.
bool KxCategoryAgent::AddCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason, Categories_t& cats,
                                  const char* stage) {
  try {
    cats.push_back(createCategory(number, reason));
    return true;
  } catch (const KxException&) {
    DIAG_LOG(m_lookupLogger, LV_WARN,
             stage << number << " not created, category data may be out of sync");
    return false;
  }
}

// Orders by higher reputation, then by higher hierarchy. Equal categories give false both ways,
// which SortCategories needs to stop.
bool KxCategoryAgent::CategoryCompare(const cKXCategory& a, const cKXCategory& b) {
  if (a.getReputation() != b.getReputation()) return a.getReputation() > b.getReputation();
  return a.getHierarchy() > b.getHierarchy();
}

// Insertion sort that swaps only when the later entry is strictly ahead, so equals keep the order
// in which the stages added them: reputations 0, 5, 5 become 5, 5, 0 with the two fives in their
// old order.
void KxCategoryAgent::SortCategories(Categories_t& cats) {
  for (std::size_t i = 1; i < cats.size(); ++i) {
    for (std::size_t j = i; j > 0 && CategoryCompare(cats[j], cats[j - 1]); --j) std::swap(cats[j], cats[j - 1]);
  }
}

// Replaces a numeric host by its reverse DNS name. On false nothing was written, so the caller
// goes on with the URL it had. With `inPlace` only `url` changes and `out` is not touched, which
// is why a caller may pass the same object for both; otherwise `url` stays as it is and `out`
// becomes the renamed copy.
bool KxCategoryAgent::ResolveNumericUrl(KxUrl& url, KxUrl& out, bool inPlace) {
  if (!KxQRMSvrIniParameters::getReverseDNS()) return false;
  std::string name;
  if (!ReverseDnsCache::Itself().GetHostname(url.getHostname(), name) || name.empty()) return false;
  if (inPlace) {
    url.setHostname(name);
  } else {
    out = url;
    out.setHostname(name);
  }
  return true;
}

// Returns 0 when the address calls for no category, which LookupPrivateIP takes as nothing to add.
KX_CATEGORY_NUMBER KxCategoryAgent::checkIpAddress(const KxUrl& url) {
  const KxInetAddress& a = url.getIpAddressReference();
  if (a.IsPrivate() || a.IsAnycast() || a.IsMulticast() || a.IsLinkLocal()) return s_privateIpCatNumber;
  if (!a.IsAnyAddress()) return 0;
  // 152 only for a host written as the any-address; a host name whose
  // address is the any-address was never resolved and gets nothing.
  KxInetAddress written;
  return KxInetAddress::CheckForNumeric(url.getHostname(), written) && written.IsAnyAddress() ? s_networkErrorCatNumber
                                                                                             : 0;
}

// ---------------------------------------------------------------------------
// The chains

void KxCategoryAgent::lookup(KxUrl& url, Categories_t& cats, KxUrl& embeddedUrl, bool& isSafeSearch,
                             bool& isRecommendRealTimeContentScan, bool& isSecurityOverride, KX_ROLE_ID roleId,
                             KxDALTConnection* conn) {
  // A copy only when a numeric host is named: the lookups read `url` as is.
  KxUrl named;
  const KxUrl& work = ResolveNumericUrl(url, named, false) ? named : url;
  Enter(conn, 51, kState51);
  // Both stages run before the results are combined. Writing the calls straight into `custom ||
  // engine` would skip the engine whenever the custom filter hits, and its categories would be
  // missing.
  const bool custom = LookupCustomFilter(work, roleId, cats);
  const bool engine = LookupCatEngine(work, cats);
  bool hit = custom || engine;
  // Set before the first return, so the caller gets a definite value on each path. isSafeSearch
  // and isRecommendRealTimeContentScan are not set to false here; the caller must initialise them,
  // as the stages mostly just raise them.
  isSecurityOverride = false;
  if (hit) {
    // Without the override a custom or engine hit is final: the list goes back unsorted and no
    // category hits are counted. With it the chain goes on and adds what the databases know.
    if (!KxQRMSvrIniParameters::getSecurityCategoryOverride()) return;
    isSecurityOverride = true;
  }
  bool hasEmbeddedUrl = false;
  Enter(conn, 55, kState55);
  // A supplemental hit ends the chain before the main database is read. On false it may still have
  // left categories with a reputation in `cats`, and those stay.
  if (LookupRTU(work, cats, hasEmbeddedUrl, isSafeSearch, isRecommendRealTimeContentScan)) {
    if (KxOutsideWait::Counts(kCategoryHitsSite)) m_categoryHits->Add(cats);  // once per request
    return;
  }
  LookupPrivateIP(work, cats);
  Enter(conn, 52, kState52);
  KxThreadScratch<Categories_t, struct DatabaseCategories> dbScratch;
  Categories_t& dbCats = dbScratch.Get();
  // Cleared so that nothing left from an earlier use passes for this URL's categories. The list is
  // kept apart from `cats` because lookupEmbeddedUrl may exchange it as a whole for the embedded
  // URL's categories, while those already in `cats` must stay.
  dbCats.clear();
  LookupDatabase(work, dbCats, hasEmbeddedUrl, isSafeSearch, isRecommendRealTimeContentScan);
  // Only the main database can raise hasEmbeddedUrl; AddRTUCats ignores that number. The original
  // `url` is passed, not the renamed copy.
  if (hasEmbeddedUrl && m_embeddedUrlCache->IsEnabled()) {
    lookupEmbeddedUrl(url, cats, dbCats, embeddedUrl, hit, hasEmbeddedUrl, isSafeSearch,
                      isRecommendRealTimeContentScan, isSecurityOverride, roleId, conn);
  }
  cats.insert(cats.end(), dbCats.begin(), dbCats.end());
  // `hit` may have changed in lookupEmbeddedUrl. Any earlier hit that got this far has the
  // override set, so the test fails only when the embedded URL hit the custom filter or the engine
  // with the override off; the regular expressions and the counting are then skipped.
  if (!hit || isSecurityOverride) {
    Enter(conn, 53, kState53);
    LookupRegularExpression(work, cats, isRecommendRealTimeContentScan);
    if (KxOutsideWait::Counts(kCategoryHitsSite)) m_categoryHits->Add(cats);  // once per request
  }
  SortCategories(cats);
}

// A shorter chain than lookup: no role, so no custom filter, no address check and no sorting. A
// supplemental hit returns before the engine is asked.
void KxCategoryAgent::lookupCategoriesOnly(KxUrl& url, Categories_t& cats, KxDALTConnection* conn) {
  // A copy only when a numeric host is named: the lookups read `url` as is.
  KxUrl named;
  const KxUrl& work = ResolveNumericUrl(url, named, false) ? named : url;
  bool hasEmbeddedUrl = false, isSafeSearch = false, isRecommend = false;
  Enter(conn, 55, kState55);
  if (LookupRTU(work, cats, hasEmbeddedUrl, isSafeSearch, isRecommend)) {
    if (KxOutsideWait::Counts(kCategoryHitsSite)) m_categoryHits->Add(cats);  // once per request
    return;
  }
  Enter(conn, 52, kState52);
  Categories_t dbCats;
  LookupDatabase(work, dbCats, hasEmbeddedUrl, isSafeSearch, isRecommend);
  // The engine's categories join the database's in dbCats, so an embedded URL that has categories
  // replaces both.
  LookupCatEngine(work, dbCats);
  if (hasEmbeddedUrl && m_embeddedUrlCache->IsEnabled()) {
    KxUrl embedded;
    if (m_embeddedUrl.Extract(url, embedded, *m_embeddedUrlCache, nullptr)) {
      DIAG_LOG(m_lookupLogger, LV_DEBUG,
               "KxCategoryAgent::lookupCategoriesOnly: embedded url lookup for " << embedded.getUnescapedUrl());
      isSafeSearch = false;
      ResolveNumericUrl(embedded, embedded, true);
      Categories_t fresh;
      // Takes the embedded URL's own embedded-URL flag and is not read again, so URLs are followed
      // one level deep.
      bool flag = false;
      Enter(conn, 55, kState55);
      if (!LookupRTU(embedded, fresh, flag, isSafeSearch, isRecommend)) {
        bool scratch = false;
        Enter(conn, 52, kState52);
        LookupDatabase(embedded, fresh, flag, scratch, isRecommend);
        Enter(conn, 53, kState53);
        LookupRegularExpression(embedded, fresh, isRecommend);
      }
      // An embedded URL without categories leaves those of the outer URL in place.
      if (!fresh.empty()) dbCats.swap(fresh);
    }
  }
  cats.insert(cats.end(), dbCats.begin(), dbCats.end());
  Enter(conn, 53, kState53);
  // The expressions run on the outer URL even when the embedded one supplied the categories above.
  LookupRegularExpression(work, cats, isRecommend);
  if (KxOutsideWait::Counts(kCategoryHitsSite)) m_categoryHits->Add(cats);  // once per request
}

void KxCategoryAgent::getCategoriesForIp(const KxUrl& url, Categories_t& cats,
                                         std::vector<KX_CATEGORY_NUMBER>& unresolvedIds) {
  // Carries only the address, so host and path play no part in the search.
  KxUrl byAddress;
  byAddress.setIpAddress(url.getIpAddress());
  KxCategoryListType ids;
  {
    // The lock covers just the database read; the numbers are copied out, and the categories are
    // created after it is released.
    KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
    if (m_pDatabase) m_pDatabase->GetCategoriesForIP(byAddress, ids);
  }
  for (unsigned short n : ids) {
    if (n == 0) continue;
    try {
      cats.push_back(createCategory(n, 0));
    } catch (const KxException&) {
      // Numbers that have no category are handed to the caller instead of failing the lookup; the
      // overload without this list drops them.
      unresolvedIds.push_back(n);
    }
  }
}

void KxCategoryAgent::getCategoriesForIp(const KxUrl& url, Categories_t& cats) {
  std::vector<KX_CATEGORY_NUMBER> scratch;
  getCategoriesForIp(url, cats, scratch);
}

// ---------------------------------------------------------------------------
// Stages

bool KxCategoryAgent::LookupCustomFilter(const KxUrl& url, KX_ROLE_ID roleId, Categories_t& cats) {
  std::vector<unsigned short> ids;
  m_customUrlFiltered->lookup(url, roleId, ids);
  for (unsigned short n : ids) {
    if (n == 0) continue;
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupCustomFilter: adding CUSTOM FILTER cat " << n);
    AddCategory(n, cKXCategory::CAT_CUSTOM_URL_FILTERED, cats, "KxCategoryAgent::LookupCustomFilter - Category ");
  }
  // Judges the whole list, not what was added here, so entries already in `cats` count as a hit
  // too.
  return !cats.empty();
}

bool KxCategoryAgent::LookupCatEngine(const KxUrl& url, Categories_t& cats) {
  KxInetAddress address;
  url.getIpAddress(address);
  KxCatEngineAgent* engine = KxCatEngineAgent::itself();
  if (!engine || !engine->m_ruleDeskRunning) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupCatEngine: CatEngineAgent not run!");
    return false;
  }
  Categories_t found;
  // In hand-off mode this call can end the decision, which is later made again from the start with
  // the answer at hand. The stages before it then run twice, so they must bear repeating. The
  // answer goes to a list of its own so that earlier entries in `cats` are not taken for a hit; a
  // failed exchange looks the same as an answer without categories.
  engine->CatEngineLookup(url, address, found);
  if (!found.empty()) {
    cats.insert(cats.end(), found.begin(), found.end());
    return true;
  }
  DIAG_LOG(m_lookupLogger, LV_DEBUG,
           "KxCategoryAgent::LookupCatEngine: can't find category about " << url.getUnescapedUrl());
  return false;
}

bool KxCategoryAgent::LookupDatabase(const KxUrl& url, Categories_t& cats, bool& hasEmbeddedUrl, bool& isSafeSearch,
                                     bool& isRecommendRealTimeContentScan) {
  // Held to the end of the method, so the database cannot be replaced by a writer of this lock
  // while it is searched.
  KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
  if (!m_pDatabase) return false;
  KxThreadScratch<KxCategoryListType, struct DatabaseIds> idScratch;
  KxThreadScratch<KxAttributeListType, struct DatabaseAttributes> attributeScratch;
  KxCategoryListType& ids = idScratch.Get();
  KxAttributeListType& attributes = attributeScratch.Get();
  ids.clear();
  attributes.clear();
  m_pDatabase->Find(url, ids, attributes);
  bool added = false;
  // The three special numbers only raise flags and do not count as added: {162, 165} sets two
  // flags, adds nothing and returns false.
  for (unsigned short n : ids) {
    if (n == s_embeddedUrlNumber) {
      hasEmbeddedUrl = true;
    } else if (n == s_safeSearchCatNumber) {
      isSafeSearch = true;
    } else if (n == s_RecommendRealTimeContentScanCatNumber) {
      isRecommendRealTimeContentScan = true;
    } else {
      DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupDatabase: adding DB cat " << n);
      added |= AddCategory(n, cKXCategory::CAT_DATABASE, cats, "KxCategoryAgent::LookupDatabase - Category ");
    }
  }
  return added;
}

bool KxCategoryAgent::LookupRTU(const KxUrl& url, Categories_t& cats, bool& hasEmbeddedUrl, bool& isSafeSearch,
                                bool& isRecommendRealTimeContentScan) {
  KxSemReadLock<KxStripedRWMutex> r(m_rwSupplementalDBSemaphore);
  if (!m_pSupplementalDDB) return false;
  KxCategoryListType ids;
  KxAttributeListType attributes;
  m_pSupplementalDDB->Find(url, ids, attributes);
  bool hit = AddRTUCats(ids, cats, hasEmbeddedUrl, isSafeSearch, isRecommendRealTimeContentScan,
                        cKXCategory::CAT_RTU);
  if (KxQRMSvrIniParameters::getUseRegex()) {
    KxCategoryListType regexIds;
    m_pSupplementalDDB->FindRegex(url, regexIds);
    // The expressions are searched even after an exact hit, and `|=` keeps that hit. Since both
    // passes write to the same list, 153 from the expressions also drops what the exact pass
    // added.
    hit |= AddRTUCats(regexIds, cats, hasEmbeddedUrl, isSafeSearch, isRecommendRealTimeContentScan,
                      cKXCategory::CAT_RTU_REGEX);
  }
  return hit;
}

bool KxCategoryAgent::AddRTUCats(const KxCategoryListType& ids, Categories_t& cats, bool&, bool& isSafeSearch,
                                 bool& isRecommendRealTimeContentScan, std::uint16_t reason) {
  bool hit = false;
  for (unsigned short n : ids) {
    if (n == s_embeddedUrlNumber) {
      DIAG_LOG(m_lookupLogger, LV_INFO, "KxCategoryAgent::AddRTUCats: embedded URL categorization ignored.");
    } else if (n == s_safeSearchCatNumber) {
      isSafeSearch = true;
    } else if (n == s_RecommendRealTimeContentScanCatNumber) {
      isRecommendRealTimeContentScan = true;
    } else if (n == s_uncategorizedCatNumber) {
      // 153 overrules everything collected so far, including what earlier stages put in `cats`,
      // and reports a hit so that the chain ends. With {112, 153, 146}, 112 is added and dropped
      // again, 146 is never read, and the result is an empty list and true.
      cats.clear();
      return true;
    } else {
      DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::AddRTUCats: adding RTU cat " << n);
      // Only a category without a reputation counts as a hit; one with a reputation is kept but
      // lets the chain go on. back() is valid because it is read only after AddCategory returned
      // true.
      if (AddCategory(n, reason, cats, "KxCategoryAgent::AddRTUCats - Category ") &&
          cats.back().getReputation() == cKXCategory::kNoReputation) {
        hit = true;
      }
    }
  }
  return hit;
}

bool KxCategoryAgent::LookupPrivateIP(const KxUrl& url, Categories_t& cats) {
  const KX_CATEGORY_NUMBER n = checkIpAddress(url);
  if (n == 0) return false;
  DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupPrivateIP: adding PRIVATE IP cat " << n);
  return AddCategory(n, cKXCategory::CAT_PRIVATE_IP, cats, "KxCategoryAgent::LookupPrivateIP - Category ");
}

void KxCategoryAgent::lookupEmbeddedUrl(KxUrl& url, Categories_t& cats, Categories_t& dbCats, KxUrl& embeddedUrl,
                                        bool& hit, bool& hasEmbeddedUrl, bool& isSafeSearch,
                                        bool& isRecommendRealTimeContentScan, bool& isSecurityOverride,
                                        KX_ROLE_ID roleId, KxDALTConnection* conn) {
  if (!m_embeddedUrl.Extract(url, embeddedUrl, *m_embeddedUrlCache, nullptr)) return;
  DIAG_LOG(m_lookupLogger, LV_DEBUG,
           "KxCategoryAgent::lookupEmbeddedUrl: embedded url lookup for " << embeddedUrl.getUnescapedUrl());
  // The outer URL's flag no longer applies; from here only the supplemental database can raise it
  // again, as the main database's goes to `scratch`.
  isSafeSearch = false;
  Categories_t embeddedCats;
  // Starts as the embedded URL, so it is usable even when no name is found. The caller's
  // embeddedUrl keeps its numeric host.
  KxUrl copy(embeddedUrl);
  // A lambda, so that each early return leaves just the stages and the exchange of lists below
  // still takes place.
  [&] {
    if (hit && !isSecurityOverride) return;
    ResolveNumericUrl(embeddedUrl, copy, false);
    // When the outer URL already hit under the override, the custom filter and the engine are not
    // asked about the embedded one. Otherwise the result is written back to the caller through
    // `hit` and isSecurityOverride.
    if (!hit) {
      Enter(conn, 51, kState51);
      const bool custom = LookupCustomFilter(copy, roleId, embeddedCats);
      Enter(conn, 60, kState60);
      const bool engine = LookupCatEngine(copy, cats);
      hit = custom || engine;
      if (hit) {
        if (!KxQRMSvrIniParameters::getSecurityCategoryOverride()) return;
        isSecurityOverride = true;
      }
    }
    Enter(conn, 55, kState55);
    if (LookupRTU(copy, embeddedCats, hasEmbeddedUrl, isSafeSearch, isRecommendRealTimeContentScan)) return;
    bool scratch = false;
    Enter(conn, 52, kState52);
    LookupDatabase(copy, embeddedCats, hasEmbeddedUrl, scratch, isRecommendRealTimeContentScan);
    Enter(conn, 53, kState53);
    LookupRegularExpression(copy, embeddedCats, isRecommendRealTimeContentScan);
  }();
  // The embedded URL's categories replace the outer URL's database categories rather than joining
  // them: {112} against {146} leaves 112. If none were found, 146 stays.
  if (!embeddedCats.empty()) dbCats.swap(embeddedCats);
}

bool KxCategoryAgent::LookupRegularExpression(const KxUrl& url, Categories_t& cats,
                                              bool& isRecommendRealTimeContentScan) {
  // Tested before the lock is taken, so a service with expressions switched off does not touch the
  // lock here.
  if (!KxQRMSvrIniParameters::getUseRegex()) return false;
  KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
  if (!m_pDatabase) return false;
  KxCategoryListType ids;
  m_pDatabase->FindRegex(url, ids);
  bool added = false;
  for (unsigned short n : ids) {
    if (n == s_RecommendRealTimeContentScanCatNumber) {
      isRecommendRealTimeContentScan = true;
      DIAG_LOG(m_lookupLogger, LV_DEBUG,
               "KxCategoryAgent::LookupRegularExpression: found Recommend Real Time Content Scanning");
      continue;
    }
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupRegularExpression: adding REGEX cat " << n);
    added |= AddCategory(n, cKXCategory::CAT_DATABASE_REGEX, cats, "KxCategoryAgent::RegularExpression - Category ");
  }
  return added;
}

bool KxCategoryAgent::LookupMTU(const KxUrl& url, Categories_t& cats) {
  if (!KxQRMSvrIniParameters::getMTULookupEnabled()) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupMTU: lookup disabled via ini param");
    return false;
  }
  std::vector<std::uint16_t> ids;
  m_mtu.Lookup(url, ids);
  for (std::uint16_t n : ids) {
    DIAG_LOG(m_lookupLogger, LV_DEBUG, "KxCategoryAgent::LookupMTU: adding MTU cat " << n);
    AddCategory(n, cKXCategory::CAT_MTU, cats, "KxCategoryAgent::LookupMTU - Category ");
  }
  // True means that numbers were found, even if AddCategory could create none of them.
  return !ids.empty();
}

void KxCategoryAgent::getRegexCategories(std::set<KX_CATEGORY_NUMBER>& out, const KxDatabase* database) {
  // Takes no lock itself: the caller must hold the one that guards `database`, as
  // getAllRegexCategories does. Null adds nothing.
  if (!database) return;
  KxCategoryListType ids;
  database->GetRegexCategories(ids);
  AddRegexCategories(ids, out);
}

void KxCategoryAgent::AddRegexCategories(const KxCategoryListType& ids, std::set<KX_CATEGORY_NUMBER>& out) {
  if (!KxQRMSvrIniParameters::getUseRegex()) return;
  for (unsigned short n : ids) {
    try {
      // Called only to learn whether the number can be created; the category is discarded, and a
      // number that throws is left out.
      createCategory(n, 0);
      out.insert(n);
    } catch (const KxException&) {
    }
  }
}

void KxCategoryAgent::getAllRegexCategories(std::set<KX_CATEGORY_NUMBER>& out) {
  // Gathers from both databases under one lock at a time, so the two are never held together here.
  // A number found in both appears once, and `out` is added to, not cleared.
  std::set<KX_CATEGORY_NUMBER> scratch;
  {
    KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
    getRegexCategories(scratch, m_pDatabase.get());
  }
  {
    KxSemReadLock<KxStripedRWMutex> r(m_rwSupplementalDBSemaphore);
    getRegexCategories(scratch, m_pSupplementalDDB.get());
  }
  out.insert(scratch.begin(), scratch.end());
}
