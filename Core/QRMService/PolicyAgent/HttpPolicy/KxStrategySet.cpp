#include "KxStrategySet.h"

#include <algorithm>

#include "KxNeverBlock.h"

bool KxStrategySet::KxPrecedenceCompare::operator()(const strategyRef_t& a, const strategyRef_t& b) const {
  return m_mostRestrictive ? a->GetPrecedence() < b->GetPrecedence() : a->GetPrecedence() > b->GetPrecedence();
}

strategyRef_t KxStrategySet::Failure() { return strategyRef_t(new KxNeverBlock(L"CombineFailure")); }

strategyRef_t KxStrategySet::Combine(const std::vector<strategyRef_t>& strategies, bool mostRestrictive) const {
  if (strategies.empty()) return Failure();
  if (strategies.size() == 1) return strategies.front();
  std::vector<strategyRef_t> sorted(strategies);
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

strategyRef_t KxStrategySet::CombineYesLists(const KxWString&, const std::vector<strategyRef_t>& yesLists,
                                             bool) const {
  return yesLists.empty() ? Failure() : yesLists.front();
}

strategyRef_t KxStrategySet::CombineCategorySets(const KxWString&, const std::vector<strategyRef_t>& categorySets,
                                                 bool) const {
  return categorySets.empty() ? Failure() : categorySets.front();
}

KxWString KxStrategySet::CombineNames(const std::vector<strategyRef_t>& strategies) const {
  KxWString names;
  for (std::size_t i = 0; i < strategies.size(); ++i) {
    if (i > 0) names += L",";
    names += strategies[i]->GetName();
  }
  return names;
}
