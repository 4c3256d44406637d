#ifndef KXMTUSECTION_H
#define KXMTUSECTION_H

#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The multi-term rule section: sets of weighted terms, each a typed pattern
// applied to the host (target 0), the path (1) or the full URL (2).
struct MtuSet {
  struct Term {
    std::string text;  // empty: an empty term (its length alone)
    std::uint8_t type;
    std::int16_t weight;
    std::uint8_t target;
    bool longLength = false;  // the length in the five-byte form
  };
  std::uint16_t category;
  std::uint16_t threshold;
  std::vector<Term> terms;
};

std::string EncodeMtuSection(const std::vector<MtuSet>& sets);

}  // namespace kxdbgen

#endif
