#ifndef KXMTU_H
#define KXMTU_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxPattern.h"

// The category agent's multi-term rule engine, in the least form the
// database loader needs: it takes the rule sets in one exchange. Compiling
// the terms and matching URLs belong to the agent's own build.
class KxMTU {
 public:
  // The part of the URL a term is matched against.
  enum Target_t { TARGET_HOSTNAME = 0, TARGET_FILENAME = 1, TARGET_FULL_URL = 2 };

  struct mtuTerm_t {
    std::string str;
    KxPattern::Type_t type = KxPattern::SUBSTRING;
    std::int16_t weight = 0;
    Target_t target = TARGET_HOSTNAME;
    // The compiled term; null until the engine builds it.
    std::shared_ptr<KxPattern> pattern;
  };
  typedef std::vector<mtuTerm_t> mtuTerms_t;

  struct mtuSet_t {
    std::uint16_t catId = 0;
    std::uint16_t threshold = 0;
    mtuTerms_t terms;
  };
  typedef std::vector<mtuSet_t> mtuSets_t;

  // Exchanges `sets` with the sets held: afterwards the caller's list holds
  // the previous sets.
  void Load(mtuSets_t& sets);
  // A copy of the sets held, and how many times they were replaced.
  mtuSets_t GetSets() const;
  unsigned GetLoadCount() const;

 private:
  mutable std::mutex m_lock;
  mtuSets_t m_sets;
  unsigned m_loadCount = 0;
};

#endif
