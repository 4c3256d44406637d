#ifndef KSTR_POLICYBROKER_MXE_ICATEGORYDISPOSITION_H
#define KSTR_POLICYBROKER_MXE_ICATEGORYDISPOSITION_H

#include <cstdint>
#include <map>
#include <vector>

#include "ICategory.h"
#include "IDispositions.h"
#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The data of a disposition: action, keyword flag, bandwidth, blocked file
// types (the value type the sets store).
using ICategoryDispositionData = CategoryDisposition;

// A named disposition of one role, assigned to categories in the role's
// category sets and template. Assigning copies its data into the set's entry.
class ICategoryDisposition : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kCategoryDispositionType;
  virtual ICategoryDispositionData GetData() const = 0;
  CategoryDisposition::Action GetAction() const {
    return static_cast<CategoryDisposition::Action>(GetData().GetAction());
  }
  bool GetBlockKeywords() const { return GetData().GetBlockKeywords(); }
  BandwidthOptimization GetBandwidth() const { return GetData().GetBandwidth(); }
  std::vector<std::int16_t> GetBlockedFileTypes() const { return GetData().GetFileTypes(); }
  virtual void SetBlockedFileTypes(const std::vector<std::int16_t>& fileTypes) = 0;
};

// The own entries of a category set or template, by category number.
class CategoryMap {
 public:
  CategoryMap() {}
  explicit CategoryMap(std::map<std::uint16_t, CategoryDisposition> entries) : m_entries(std::move(entries)) {}
  // The entry for `category`, or nullptr.
  const CategoryDisposition* Find(const ICategory& category) const {
    auto it = m_entries.find(static_cast<std::uint16_t>(category.GetExternalID()));
    return it == m_entries.end() ? nullptr : &it->second;
  }
  bool Contains(const ICategory& category) const { return Find(category) != nullptr; }
  std::size_t Size() const { return m_entries.size(); }
  const std::map<std::uint16_t, CategoryDisposition>& Entries() const { return m_entries; }

 private:
  std::map<std::uint16_t, CategoryDisposition> m_entries;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
