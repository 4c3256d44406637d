/*
 * Writes three category sections as byte strings, each with a count followed by its items in the
 * order given. The entries section counts in 16 bits, the other two through Compact.
 */
#include "KxCategorySections.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

std::string EncodeCategoryEntriesSection(const std::vector<CategoryEntry>& entries) {
  KxDbByteWriter w;
  w.U32(0);  // not read
  // The cast keeps the low 16 bits, so the caller must stay below 65536 entries; the same holds
  // for the descriptions of one entry.
  w.U16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.U16(e.number);
    w.U16(e.parent);
    w.U32(0);  // an older category number
    w.U16(e.disposition);
    w.U16(static_cast<std::uint16_t>(e.descriptions.size()));
    for (const auto& d : e.descriptions) {
      w.U16(d.language);
      w.Text16(d.name);
      w.Text16(d.description);
    }
  }
  return w.Bytes();
}

std::string EncodeCategoryPrioritiesSection(const std::vector<CategoryPriority>& priorities) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(priorities.size()));
  for (const auto& p : priorities) {
    w.U16(p.category);
    w.U16(p.priority);
  }
  return w.Bytes();
}

std::string EncodeCategoryAttributesSection(const std::vector<CategoryAttribute>& attributes) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(attributes.size()));
  for (const auto& a : attributes) {
    w.U16(a.category);
    w.U16(a.type);
    w.U16(a.value);
  }
  return w.Bytes();
}

}  // namespace kxdbgen
