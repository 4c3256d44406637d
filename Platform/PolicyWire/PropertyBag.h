#ifndef KSTR_POLICYDB_PROPERTYBAG_H
#define KSTR_POLICYDB_PROPERTYBAG_H

#include <map>
#include <string>
#include <vector>

#include "Any.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Named values (UTF-8 name -> kstr::Any). Wire form: a unit count, then each
// name and value in name order, so equal bags have equal bytes. Reading a
// bag that repeats a name throws DBException.
class PropertyBag {
 public:
  using Map = std::map<std::string, Any>;

  PropertyBag() = default;
  explicit PropertyBag(DataInputStream& in);

  void Set(const std::string& name, Any value) { m_values[name] = std::move(value); }
  bool Has(const std::string& name) const { return m_values.count(name) != 0; }
  // The value, or nullptr when absent.
  const Any* Find(const std::string& name) const;
  Any* Find(const std::string& name) {
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
  }
  // The value; throws DBException naming the property when absent.
  const Any& Get(const std::string& name) const;
  void Erase(const std::string& name) { m_values.erase(name); }
  void Clear() { m_values.clear(); }
  std::size_t Size() const { return m_values.size(); }
  bool Empty() const { return m_values.empty(); }
  const Map& Values() const { return m_values; }

  void SaveTo(DataOutputStream& out) const;
  // The wire bytes of the bag.
  std::vector<unsigned char> Encode() const;
  static PropertyBag Decode(const std::vector<unsigned char>& bytes);

  bool operator==(const PropertyBag& o) const { return m_values == o.m_values; }
  bool operator!=(const PropertyBag& o) const { return !(*this == o); }

 private:
  Map m_values;
};

inline DataOutputStream& operator<<(DataOutputStream& out, const PropertyBag& bag) {
  bag.SaveTo(out);
  return out;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
