#include "KxRegexListSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

namespace {
void Text16(KxDbByteWriter& w, const std::string& s) {
  w.U16(static_cast<std::uint16_t>(s.size()));
  w.Raw(s);
}
}  // namespace

std::string EncodeRegexListSection(const std::vector<RegexListEntry>& entries) {
  KxDbByteWriter w;
  w.U16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.U16(e.category);
    w.U16(static_cast<std::uint16_t>(e.groups.size()));
    for (const auto& g : e.groups) {
      Text16(w, g.common);
      w.U16(static_cast<std::uint16_t>(g.patterns.size()));
      for (const auto& p : g.patterns) {
        w.U8(p.type);
        Text16(w, p.text);
      }
    }
  }
  return w.Bytes();
}

}  // namespace kxdbgen
