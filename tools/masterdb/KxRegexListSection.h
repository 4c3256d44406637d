#ifndef KXREGEXLISTSECTION_H
#define KXREGEXLISTSECTION_H

#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The category regular-expression list section (also the body of a list
// file): per category, groups of typed patterns behind a common string.
struct RegexListEntry {
  struct Pattern {
    std::uint8_t type;  // 0 simple, 1 expression, 2 file extension, 3 suffix, 4 prefix
    std::string text;
  };
  struct Group {
    std::string common;  // empty: none
    std::vector<Pattern> patterns;
  };
  std::uint16_t category;
  std::vector<Group> groups;
};

std::string EncodeRegexListSection(const std::vector<RegexListEntry>& entries);

}  // namespace kxdbgen

#endif
