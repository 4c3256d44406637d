/*
 * Holds a component's four version numbers and its named specifications, and decides whether what
 * one component requires is met by what another exposes. Put and the stream constructor mirror
 * each other field by field, so a change to one needs the same change in the other. AddSpec keeps
 * a single entry per name and direction, while the stream constructor appends entries just as they
 * arrive. ReqMatches finds both sides with FindSpec and compares their ranges.
 */
#include "ComponentVersion.h"

#include <algorithm>
#include <ostream>

#include "DBException.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

ComponentVersion::ComponentVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                                   std::uint32_t revision, const SpecDescriptor* first,
                                   const SpecDescriptor* last)
    : m_numbers{major, minor, build, revision} {
  // A null first means no specifications; last is one past the end.
  for (; first && first != last; ++first) AddSpec(*first);
}

ComponentVersion::ComponentVersion(PolicyDB::DataInputStream& in) {
  for (std::uint32_t& n : m_numbers) n = in.GetUnit();
  std::uint32_t count = in.GetUnit();
  // The list grows one entry at a time, so a count larger than the payload ends in a DBException
  // from the stream, not in a large allocation.
  for (std::uint32_t i = 0; i < count; ++i) {
    SpecDescriptor s;
    s.Name = in.GetString();
    std::uint32_t dir = in.GetUnit();
    // Checked before the cast, so that just 0 (Exposed) and 1 (Required) become a Direction.
    if (dir > Required) throw PolicyDB::DBException("bad specification direction");
    s.Dir = static_cast<Direction>(dir);
    s.MinCompatible = static_cast<int>(in.GetUnit());
    s.Current = static_cast<int>(in.GetUnit());
    m_specs.push_back(std::move(s));
  }
}

void ComponentVersion::Put(PolicyDB::DataOutputStream& out) const {
  for (std::uint32_t n : m_numbers) out.PutUnit(n);
  out.PutUnit(static_cast<std::uint32_t>(m_specs.size()));
  for (const SpecDescriptor& s : m_specs) {
    out.PutString(s.Name);
    out.PutUnit(s.Dir);
    // A negative number travels as its 32-bit two's complement pattern: -1 goes out as 0xFFFFFFFF.
    out.PutUnit(static_cast<std::uint32_t>(s.MinCompatible));
    out.PutUnit(static_cast<std::uint32_t>(s.Current));
  }
}

void ComponentVersion::Print(std::ostream& os) const {
  os << m_numbers[0] << '.' << m_numbers[1] << '.' << m_numbers[2] << '.' << m_numbers[3];
  for (const SpecDescriptor& s : m_specs) {
    os << "\n  " << (s.Dir == Exposed ? "Exposed " : "Required ") << s.Name << ' ' << s.MinCompatible
       << '-' << s.Current;
  }
}

void ComponentVersion::AddSpec(const SpecDescriptor& spec) {
  // The replacement lands at the end of the list, which matters to operator== because it compares
  // the lists in order.
  RemoveSpec(spec.Name, spec.Dir);
  m_specs.push_back(spec);
}

void ComponentVersion::RemoveSpec(const std::string& name, Direction dir) {
  m_specs.erase(std::remove_if(m_specs.begin(), m_specs.end(),
                               [&](const SpecDescriptor& s) { return s.Name == name && s.Dir == dir; }),
                m_specs.end());
}

// The result points into m_specs and holds only until the list next changes; null means there is
// no such entry.
const ComponentVersion::SpecDescriptor* ComponentVersion::FindSpec(const std::string& name,
                                                                   Direction dir) const {
  for (const SpecDescriptor& s : m_specs) {
    if (s.Name == name && s.Dir == dir) return &s;
  }
  return nullptr;
}

bool ComponentVersion::ReqMatches(const std::string& name, const ComponentVersion& other) const {
  const SpecDescriptor* req = FindSpec(name, Required);
  const SpecDescriptor* exp = other.FindSpec(name, Exposed);
  if (!req || !exp) return false;
  // Two ranges overlap when the top of each reaches the bottom of the other. Required 2-4 meets
  // exposed 3-6, since 6 >= 2 and 4 >= 3, but not exposed 5-6, since 4 < 5.
  return exp->Current >= req->MinCompatible && req->Current >= exp->MinCompatible;
}

std::ostream& operator<<(std::ostream& os, const ComponentVersion& v) {
  v.Print(os);
  return os;
}

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr
