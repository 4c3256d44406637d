/*
 * Reduces several strategies to one by sorting them by precedence and keeping those that tie with
 * the first. A tie of yes lists or category sets is merged into a new strategy named after its
 * parts; always block and never block need no merging, so the first one is returned. The casts to
 * concrete types rest on precedence alone, so a precedence must stand for one class, and direct
 * callers of the merge methods must pass the matching type.
 */
#include "KxStrategySet.h"

#include <algorithm>
#include <memory>

#include "KxCategoryAgent.h"
#include "KxCategorySet.h"
#include "KxYesList.h"

#include "KxNeverBlock.h"

// Equal precedences compare false both ways, which the sort needs for a strict order and the
// filter in Combine uses to recognise ties.
bool KxStrategySet::KxPrecedenceCompare::operator()(const strategyRef_t& a, const strategyRef_t& b) const {
  return m_mostRestrictive ? a->GetPrecedence() < b->GetPrecedence() : a->GetPrecedence() > b->GetPrecedence();
}

strategyRef_t KxStrategySet::Failure() { return strategyRef_t(new KxNeverBlock(L"CombineFailure")); }

strategyRef_t KxStrategySet::Combine(const std::vector<strategyRef_t>& strategies, bool mostRestrictive) const {
  if (strategies.empty()) return Failure();
  if (strategies.size() == 1) return strategies.front();
  std::vector<strategyRef_t> sorted(strategies);
  // Stable, so strategies of equal precedence keep the caller's order, which decides the first one
  // returned and the order of the joined names.
  std::stable_sort(sorted.begin(), sorted.end(), KxPrecedenceCompare(mostRestrictive));
  const strategyRef_t first = sorted.front();
  const std::uint32_t precedence = first->GetPrecedence();
  if (precedence == BaseStrategy::ALWAYS_BLOCK_PRECEDENCE || precedence == BaseStrategy::NEVER_BLOCK_PRECEDENCE) {
    return first;
  }
  if (precedence != BaseStrategy::YES_LIST_PRECEDENCE && precedence != BaseStrategy::CATEGORY_SET_PRECEDENCE) {
    return Failure();
  }
  // Sorted, so every strategy the opposite order puts after the first one
  // has another precedence.
  const KxPrecedenceCompare other(!mostRestrictive);
  sorted.erase(std::remove_if(sorted.begin(), sorted.end(),
                              [&](const strategyRef_t& s) { return other(s, first); }),
               sorted.end());
  if (sorted.size() == 1) return sorted.front();
  const KxWString name = CombineNames(sorted);
  return precedence == BaseStrategy::YES_LIST_PRECEDENCE ? CombineYesLists(name, sorted, mostRestrictive)
                                                         : CombineCategorySets(name, sorted, mostRestrictive);
}

strategyRef_t KxStrategySet::CombineYesLists(const KxWString& name, const std::vector<strategyRef_t>& yesLists,
                                             bool mostRestrictive) const {
  if (yesLists.empty()) return Failure();
  if (yesLists.size() == 1) return yesLists.front();
  std::unique_ptr<KxYesList> combined(new KxYesList(name));
  // Seeds the new list by union: it starts empty, and intersecting an empty list would leave it
  // empty.
  combined->Union(static_cast<const KxYesList&>(*yesLists.front()));
  for (std::size_t i = 1; i < yesLists.size(); ++i) {
    const KxYesList& other = static_cast<const KxYesList&>(*yesLists[i]);
    if (mostRestrictive) {
      combined->Intersect(other);
    } else {
      combined->Union(other);
    }
  }
  return strategyRef_t(combined.release());
}

strategyRef_t KxStrategySet::CombineCategorySets(const KxWString& name, const std::vector<strategyRef_t>& categorySets,
                                                 bool mostRestrictive) const {
  if (categorySets.empty()) return Failure();
  if (categorySets.size() == 1) return categorySets.front();
  std::unique_ptr<KxCategorySet> combined(new KxCategorySet(name));
  std::vector<cKXCategory> all;
  // Without an agent the list stays empty and the new set gets no responses here.
  if (KxCategoryAgent* agent = KxCategoryAgent::itself()) agent->getCategoryList(all);
  std::vector<KxBlockResponse> responses;
  for (const cKXCategory& category : all) {
    // Reused for each category; without clearing, responses of earlier categories would enter the
    // combination.
    responses.clear();
    for (const strategyRef_t& set : categorySets) {
      responses.push_back(static_cast<const KxCategorySet&>(*set).GetBlockResponse(category.getNumber()));
    }
    combined->SetBlockResponse(category.getNumber(),
                               KxBlockResponse::CombineBlockResponses(responses, mostRestrictive));
  }
  return strategyRef_t(combined.release());
}

KxWString KxStrategySet::CombineNames(const std::vector<strategyRef_t>& strategies) const {
  KxWString names;
  for (std::size_t i = 0; i < strategies.size(); ++i) {
    if (i > 0) names += L",";
    names += strategies[i]->GetName();
  }
  return names;
}
