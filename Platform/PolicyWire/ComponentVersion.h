#ifndef KSTR_POLICYBROKER_COMPONENTVERSION_H
#define KSTR_POLICYBROKER_COMPONENTVERSION_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

// A component's version numbers and the specifications it offers (Exposed)
// or needs from a peer (Required), each as a compatible range.
class ComponentVersion {
 public:
  enum Direction { Exposed = 0, Required = 1 };
  struct SpecDescriptor {
    std::string Name;
    Direction Dir = Exposed;
    int MinCompatible = 0;
    int Current = 0;
    bool operator==(const SpecDescriptor& o) const {
      return Name == o.Name && Dir == o.Dir && MinCompatible == o.MinCompatible && Current == o.Current;
    }
  };

  ComponentVersion() = default;
  ComponentVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision,
                   const SpecDescriptor* first = nullptr, const SpecDescriptor* last = nullptr);
  // Reads the form written by Put; throws DBException on a bad direction.
  explicit ComponentVersion(PolicyDB::DataInputStream& in);

  // Wire form: four units, a unit count of specifications, each as name,
  // unit direction, unit minimum, unit current.
  void Put(PolicyDB::DataOutputStream& out) const;
  void Print(std::ostream& os) const;

  // Replaces any specification of the same name and direction.
  void AddSpec(const SpecDescriptor& spec);
  void RemoveSpec(const std::string& name, Direction dir);
  const SpecDescriptor* FindSpec(const std::string& name, Direction dir) const;
  const std::vector<SpecDescriptor>& Specs() const { return m_specs; }

  // True when this component's Required `name` and other's Exposed `name`
  // overlap: other.Current >= our MinCompatible and our Current >=
  // other.MinCompatible. False when either is missing.
  bool ReqMatches(const std::string& name, const ComponentVersion& other) const;

  std::uint32_t Major() const { return m_numbers[0]; }
  std::uint32_t Minor() const { return m_numbers[1]; }
  std::uint32_t Build() const { return m_numbers[2]; }
  std::uint32_t Revision() const { return m_numbers[3]; }

  bool operator==(const ComponentVersion& o) const {
    return m_numbers[0] == o.m_numbers[0] && m_numbers[1] == o.m_numbers[1] &&
           m_numbers[2] == o.m_numbers[2] && m_numbers[3] == o.m_numbers[3] && m_specs == o.m_specs;
  }

 private:
  std::uint32_t m_numbers[4] = {0, 0, 0, 0};
  std::vector<SpecDescriptor> m_specs;
};

std::ostream& operator<<(std::ostream& os, const ComponentVersion& v);

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr

#endif
