/*
 * Converts named values to and from bytes. The stream constructor and SaveTo mirror each other
 * field by field, so a change to one needs the same change in the other; Encode and Decode wrap
 * them around a byte vector.
 */
#include "PropertyBag.h"

#include "AnyWire.h"
#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "DBException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

PropertyBag::PropertyBag(DataInputStream& in) {
  std::uint32_t n = in.GetUnit();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name = in.GetString();
    Any v = GetAny(in);
    // emplace keeps the first value and reports the clash, where assignment would silently
    // overwrite it. Names may arrive in any order, since the map sorts them.
    if (!m_values.emplace(std::move(name), std::move(v)).second) {
      throw DBException("property bag repeats a name");
    }
  }
}

const Any* PropertyBag::Find(const std::string& name) const {
  auto it = m_values.find(name);
  return it == m_values.end() ? nullptr : &it->second;
}

const Any& PropertyBag::Get(const std::string& name) const {
  const Any* v = Find(name);
  if (!v) throw DBException("property \"" + name + "\" missing");
  return *v;
}

void PropertyBag::SaveTo(DataOutputStream& out) const {
  out.PutUnit(static_cast<std::uint32_t>(m_values.size()));
  for (const auto& [name, value] : m_values) {
    out.PutString(name);
    PutAny(out, value);
  }
}

std::vector<unsigned char> PropertyBag::Encode() const {
  std::vector<unsigned char> bytes;
  ByteArrayWriter w(bytes);
  DataOutputStream out(w);
  SaveTo(out);
  return bytes;
}

PropertyBag PropertyBag::Decode(const std::vector<unsigned char>& bytes) {
  ByteArrayReader r(bytes);
  DataInputStream in(r);
  PropertyBag bag(in);
  // Only Decode can insist on this, because a bag read from a shared stream may be followed by
  // other data.
  if (r.Remaining() != 0) throw DBException("trailing bytes after property bag");
  return bag;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
