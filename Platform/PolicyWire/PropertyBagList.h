#ifndef KSTR_POLICYDB_PROPERTYBAGLIST_H
#define KSTR_POLICYDB_PROPERTYBAGLIST_H

#include <vector>

#include "PropertyBag.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A list of bags. Wire form: a unit count, then each bag.
class PropertyBagList : public std::vector<PropertyBag> {
 public:
  PropertyBagList() = default;
  explicit PropertyBagList(DataInputStream& in) {
    std::uint32_t n = in.GetUnit();
    for (std::uint32_t i = 0; i < n; ++i) emplace_back(in);
  }
  void SaveTo(DataOutputStream& out) const {
    out.PutUnit(static_cast<std::uint32_t>(size()));
    for (const PropertyBag& b : *this) b.SaveTo(out);
  }
};

inline DataOutputStream& operator<<(DataOutputStream& out, const PropertyBagList& list) {
  list.SaveTo(out);
  return out;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
