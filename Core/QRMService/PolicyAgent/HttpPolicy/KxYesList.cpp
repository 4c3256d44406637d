/*
 * Permits a request only if its URL is in the URL list or matches an expression, and can still
 * block a listed URL for its security category. Entries arrive as wide text and are brought into
 * the form of the two member lists, which do the matching. Combining two yes lists combines the
 * member lists pairwise.
 */
#include "KxYesList.h"

#include "KxIString.h"
#include "KxLanguages.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"

KxYesList::KxYesList(const KxWString& name) : KxStrategy(name), m_lookupLogger("FilteringService.Policies.Lookup") {}

void KxYesList::AddUrl(const KxWString& url) {
  std::string text;
  KxIString::WideToUTF8(url, text);
  // "a.example/p" becomes "*://a.example/p". This comes before the search for the tail, so the
  // offset found there already counts the prefix.
  if (text.find("://") == std::string::npos) text.insert(0, "*://");
  const std::size_t tail = text.find_first_of("#?");
  if (tail != std::string::npos) {
    std::string converted;
    // Only the part from the first '#' or '?' on is converted, that character included; host and
    // path stay UTF-8.
    KxIString(std::string_view(text).substr(tail), "UTF-8")
        .GetString(converted, KxLanguages::GetEncoding(KxQRMSvrIniParameters::getLanguage()));
    text.replace(tail, std::string::npos, converted);
  }
  m_urls.AddUrl(KxUrl(text));
}

void KxYesList::AddUrlRegEx(const KxWString& expression) {
  std::string text;
  KxIString::WideToUTF8(expression, text);
  m_regexs.AddUrlRegEx(KxString(text));
}

void KxYesList::Union(const KxYesList& other) {
  m_urls.Union(other.m_urls);
  m_regexs.Union(other.m_regexs);
}

void KxYesList::Intersect(const KxYesList& other) {
  m_urls.Intersect(other.m_urls);
  m_regexs.Intersect(other.m_regexs);
}

void KxYesList::GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                               KxDisposition& disposition) const {
  // Set before the decision, so permitted requests carry it too.
  KxBlockResponse response = KxBlockResponse::Neutral();
  response.SetupYesListOnly();
  disposition.SetBlockResponse(response);
  if (!categories.empty()) disposition.SetBlockCategory(categories.front());
  if (!m_urls.Find(url) && !m_regexs.Search(url)) {
    disposition.SetBlockRequest(true);
    disposition.SetLoggingDisposition(KxDisposition::PERMIT_LIST_ONLY);
    return;
  }
  // Reached only for listed URLs; just the first category is judged.
  if (KxQRMSvrIniParameters::getSecurityCategoryOverride() && !categories.empty() &&
      categories.front().getReputation() == cKXCategory::kNoReputation) {
    KxPolicyAgent* agent = KxPolicyAgent::itself();
    const KX_CATEGORY_NUMBER number = categories.front().getNumber();
    // Without an agent the risk class is unknown and the listed URL passes.
    if (agent && agent->GetValueClassData().IsSecurityRisk(number)) {
      DIAG_LOG(m_lookupLogger, kstr::diag::LV_INFO,
               "KxYesList::GetDisposition: overriding yes list with security cat " << number);
      disposition.SetBlockRequest(true);
      disposition.SetLoggingDisposition(KxDisposition::SECURITY_OVERRIDE_BLOCKED);
      return;
    }
  }
  disposition.SetBlockRequest(false);
  disposition.SetLoggingDisposition(KxDisposition::PERMITTED_BY_YES_LIST);
}
