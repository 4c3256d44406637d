#ifndef KXSTRATEGYSET_H
#define KXSTRATEGYSET_H

#include <vector>

#include "KxStrategy.h"

// Combines the strategies that several policies hold in one slot into one:
// only the strategies of the winning precedence count (always block, yes
// list, category set, never block, most restrictive first; the reverse when
// least restrictive). Stateless; results are shared with the caller and an
// input returned as it is is not copied.
class KxStrategySet {
 public:
  // Orders strategies by precedence, most restrictive first when the flag
  // is set, least restrictive first otherwise.
  class KxPrecedenceCompare {
   public:
    explicit KxPrecedenceCompare(bool mostRestrictive) : m_mostRestrictive(mostRestrictive) {}
    bool operator()(const strategyRef_t& a, const strategyRef_t& b) const;

   private:
    bool m_mostRestrictive;
  };

  virtual ~KxStrategySet() = default;

  // None: a never-block strategy "CombineFailure"; one: that strategy.
  strategyRef_t Combine(const std::vector<strategyRef_t>& strategies, bool mostRestrictive) const;
  // Yes lists (resp. category sets), held shared so that one of them can
  // be returned as it is. None: "CombineFailure"; one: that one. Several: a
  // new yes list permitting what all (most restrictive) or any of them
  // permit; a new category set with, for every category the category agent
  // lists, the combination of the sets' responses.
  strategyRef_t CombineYesLists(const KxWString& name, const std::vector<strategyRef_t>& yesLists,
                                bool mostRestrictive) const;
  strategyRef_t CombineCategorySets(const KxWString& name, const std::vector<strategyRef_t>& categorySets,
                                    bool mostRestrictive) const;
  // The names in order, joined by ",".
  KxWString CombineNames(const std::vector<strategyRef_t>& strategies) const;

 private:
  static strategyRef_t Failure();
};

#endif
