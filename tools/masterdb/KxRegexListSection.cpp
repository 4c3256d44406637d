/*
 * Writes entries, their groups and the groups' patterns as nested lists, each behind a 16-bit
 * count.
 */
#include "KxRegexListSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

std::string EncodeRegexListSection(const std::vector<RegexListEntry>& entries) {
  KxDbByteWriter w;
  // The count field holds at most 65,535; the same goes for groups and patterns.
  w.U16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.U16(e.category);
    w.U16(static_cast<std::uint16_t>(e.groups.size()));
    for (const auto& g : e.groups) {
      w.Text16(g.common);
      w.U16(static_cast<std::uint16_t>(g.patterns.size()));
      for (const auto& p : g.patterns) {
        w.U8(p.type);
        w.Text16(p.text);
      }
    }
  }
  return w.Bytes();
}

}  // namespace kxdbgen
