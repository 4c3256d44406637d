/*
 * Looks up one URL for the batch code in KxDALTUrlCatLookupEx, using the policy agent instead of
 * the category agent's own lookup.
 */
#include "KxDALTUrlAllCatLookupEx.h"

#include "KxCategoryAgent.h"
#include "KxFixedCategories.h"
#include "KxException.h"
#include "KxPolicyAgent.h"
#include "KxUrl.h"

void KxDALTUrlAllCatLookupEx::LookupOne(KxUrl& url, std::vector<cKXCategory>& categories) {
  KxPolicyAgent* policy = KxPolicyAgent::itself();
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!policy || !agent) throw KxException("KxDALTUrlAllCatLookupEx: no policy or category agent");
  policy->getCategories(url, categories, 0);
  cKXCategory uncategorized;
  // If Create fails, the list stays empty and the entry is answered with a category count of 0.
  if (categories.empty() &&
      KxFixedCategories::Create(*agent, KxCategoryAgent::s_uncategorizedCatNumber, 0, uncategorized)) {
    categories.push_back(uncategorized);
  }
}
