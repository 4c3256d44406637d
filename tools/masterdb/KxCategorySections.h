#ifndef KXCATEGORYSECTIONS_H
#define KXCATEGORYSECTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The category sections: entries (positions 1 to N in order), priorities and
// attributes.
struct CategoryDescription {
  std::uint16_t language;
  std::string name, description;
};
struct CategoryEntry {
  std::uint16_t number;  // its position, or 65535 for an empty one
  std::uint16_t parent;
  std::uint16_t disposition;
  std::vector<CategoryDescription> descriptions;
};
struct CategoryPriority {
  std::uint16_t category, priority;
};
struct CategoryAttribute {
  std::uint16_t category, type, value;  // type 1 reputation, 2 hierarchy, 3 severity, 4 security
};

std::string EncodeCategoryEntriesSection(const std::vector<CategoryEntry>& entries);
std::string EncodeCategoryPrioritiesSection(const std::vector<CategoryPriority>& priorities);
std::string EncodeCategoryAttributesSection(const std::vector<CategoryAttribute>& attributes);

}  // namespace kxdbgen

#endif
