// The categories and keywords of a request.
#include <algorithm>
#include <exception>
#include <sstream>

#include "KxCategoryAgent.h"
#include "KxFixedCategories.h"
#include "KxFileTypes.h"
#include "KxKeywordAgent.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxUrlMasking.h"

namespace {

constexpr std::uint16_t kCategoriesPartnerReason = 9;
constexpr std::uint16_t kCategoriesKeywordReason = 8;
constexpr std::uint32_t kCategoriesHalvingLimit = 0x100000;

// The keyword agent's matches for the URL, each also appended as a category.
void KxAppendKeywordCategories(const KxUrl& url, KX_ROLE_ID roleId,
                               KxPolicyAgent::KeywordMatches_t& keywords, std::vector<cKXCategory>& categories) {
  if (KxKeywordAgent* keywordAgent = KxKeywordAgent::itself()) {
    keywordAgent->matchKeywords(url.getUnescapedUrl(), roleId, keywords);
  }
  for (const auto& match : keywords) {
    categories.push_back(match.first);
    categories.back().setReason(kCategoriesKeywordReason);
  }
}

// The lookup statistics, once per request (see KxOutsideWait).
const KxOutsideWait::Site kCategoriesStatisticsSite;
// An uncategorised URL's recommended content scan, once per request.
const KxOutsideWait::Site kCategoriesUncategorisedScanSite;

}  // namespace

void KxPolicyAgent::HandleCategoriesAndKeywords(KxUrl& url, std::vector<cKXCategory>& categories, KxUrl& embeddedUrl,
                                                HttpLookupCategoryCommonFlags& flags, KeywordMatches_t& keywords,
                                                std::vector<cKXCategory>& originalCategories, KxDisposition& disp,
                                                const TftList_t& tftCodes,
                                                const std::vector<unsigned short>& dynamicallyGeneratedCategories,
                                                KX_ROLE_ID roleId, KxDALTConnection* connection) {
  Mark(connection, &KxDALTConnection::categoryLookup);
  KxCategoryAgent& categoryAgent = *KxCategoryAgent::itself();
  categoryAgent.lookup(url, categories, embeddedUrl, flags.m_isSafeSearch, flags.m_isRecommendRealTimeContentScan,
                       flags.m_isSecurityOverride, roleId, connection);
  // Counted once per request, though a handed-off one is decided again.
  const bool counts = KxOutsideWait::Counts(kCategoriesStatisticsSite);
  if (flags.m_isRecommendRealTimeContentScan && counts) {
    m_recommendedRealTimeLookups.fetch_add(1, std::memory_order_relaxed);
  }
  const std::string& extension =
      embeddedUrl.getEscapedUrl().empty() ? url.getExtension() : embeddedUrl.getExtension();
  disp.m_fileType = static_cast<std::int16_t>(KxFileTypes::Instance().GetFileTypeId(extension));
  disp.m_tftCodes = tftCodes;

  Mark(connection, &KxDALTConnection::addDynamicCats);
  if (!dynamicallyGeneratedCategories.empty()) {
    AddDynamicallyGeneratedCategoriesIntoCatList(dynamicallyGeneratedCategories, categories);
    if (counts) m_successfulRealTimeLookups.fetch_add(1, std::memory_order_relaxed);
  }

  // Statistics; inexact under races, as any statistic here.
  if (counts) {
    std::uint32_t total = m_totalLookups.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint32_t uncategorized = m_uncategorizedLookups.load(std::memory_order_relaxed);
    if (categories.empty()) uncategorized = m_uncategorizedLookups.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total > kCategoriesHalvingLimit) {
      total /= 2;
      uncategorized /= 2;
      m_totalLookups.store(total, std::memory_order_relaxed);
      m_uncategorizedLookups.store(uncategorized, std::memory_order_relaxed);
    }
    m_uncategorizedRawCounter = static_cast<std::uint32_t>(std::uint64_t(uncategorized) * 100 / total);
  }

  Mark(connection, &KxDALTConnection::keywordLookup);
  KxAppendKeywordCategories(url, roleId, keywords, categories);

  if (categories.empty()) {
    Mark(connection, &KxDALTConnection::categoryLookupMTU);
    categoryAgent.LookupMTU(url, categories);
    if (categories.empty()) {
      // Without 153 in the category data the list stays empty and the
      // decision goes on without a deciding category.
      cKXCategory uncategorized;
      if (KxFixedCategories::Create(categoryAgent, KxCategoryAgent::s_uncategorizedCatNumber, 0, uncategorized)) {
        categories.push_back(uncategorized);
      }
      originalCategories = categories;
      disp.m_urlAttributes.setRecommendRealTimeContentScanning(true);
      if (KxOutsideWait::Counts(kCategoriesUncategorisedScanSite)) {
        m_recommendedRealTimeLookups.fetch_add(1, std::memory_order_relaxed);
      }
      if (!categories.empty()) disp.m_blockCategory = categories.front();
      LogCategoriesForUrl(url, categories);
      return;
    }
  }
  if (categories.size() == 1) {
    flags.m_foundSecurityCats = m_pValueClassData->IsSecurityRisk(categories[0].getNumber());
    originalCategories = categories;
  } else {
    KxCategoryAgent::SortCategories(categories);
    originalCategories = categories;
    FilterCategories(categories, flags.m_isSecurityOverride, flags.m_foundSecurityCats, flags.m_foundSecurityOverride);
  }
  if (!categories.empty()) disp.m_blockCategory = categories.front();
  LogCategoriesForUrl(url, categories);
}

void KxPolicyAgent::getCategories(KxUrl& url, std::vector<cKXCategory>& categories, KX_ROLE_ID roleId) {
  KxUrl embedded;
  bool safeSearch = false, recommend = false, securityOverride = false;
  KxCategoryAgent::itself()->lookup(url, categories, embedded, safeSearch, recommend, securityOverride, roleId, nullptr);
  KeywordMatches_t keywords;
  KxAppendKeywordCategories(url, roleId, keywords, categories);
  KxCategoryAgent::SortCategories(categories);
}

void KxPolicyAgent::AddDynamicallyGeneratedCategoriesIntoCatList(const std::vector<unsigned short>& ids,
                                                                 std::vector<cKXCategory>& categories) {
  std::vector<cKXCategory> partner;
  partner.reserve(ids.size() + categories.size());
  KxCategoryAgent& categoryAgent = *KxCategoryAgent::itself();
  for (unsigned short id : ids) {
    try {
      partner.push_back(categoryAgent.createCategory(id, 0));
      partner.back().setReason(kCategoriesPartnerReason);
    } catch (const std::exception&) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Found category in dynamic list that is not in the system.");
    }
  }
  partner.insert(partner.end(), categories.begin(), categories.end());
  categories.swap(partner);
}

void KxPolicyAgent::FilterCategories(std::vector<cKXCategory>& categories, bool isSecurityOverride,
                                     bool& foundSecurityCats, bool& foundSecurityOverride) {
  if (categories.empty()) return;
  const std::uint16_t top = categories.front().getReputation();
  std::vector<cKXCategory> kept;
  std::vector<cKXCategory> overrides;
  bool overridden = false;
  for (const cKXCategory& category : categories) {
    const bool security = m_pValueClassData->IsSecurityRisk(category.getNumber());
    if (security) foundSecurityCats = true;
    if (!isSecurityOverride) {
      if (category.getReputation() == top || (category.getReputation() == 0 && top == 65535)) {
        kept.push_back(category);
      }
    } else if (category.isCustomUrlFiltered()) {
      kept.push_back(category);
      overrides.push_back(category);
    } else if (security && category.getReputation() == 65535) {
      DIAG_LOG(m_logger, kstr::diag::LV_INFO,
               "KxPolicyAgent::FilterCategories: overriding custom URL with security cat " << category.getNumber());
      overrides.push_back(category);
      foundSecurityOverride = true;
      overridden = true;
    }
  }
  categories.swap(overridden ? overrides : kept);
}

void KxPolicyAgent::LogCategoriesForUrl(const KxUrl& url, const std::vector<cKXCategory>& categories) {
  if (!m_logger.isEnabled(kstr::diag::LV_DEBUG)) return;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, [&] {
    std::ostringstream line;
    line << "KxPolicyAgent::HttpLookup: Categories for " << KxMaskUrlPassword(url.getUnescapedUrl()) << ": ";
    for (const cKXCategory& category : categories) {
      line << category.getNumber() << " (" << category.getReason() << ") ";
      if (!category.getInfo().empty()) line << "[" << category.getInfo() << "] ";
    }
    return line.str();
  }());
}
