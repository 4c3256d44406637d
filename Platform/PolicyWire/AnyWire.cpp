/*
 * Writes a tagged value to a payload and rebuilds it from there. The kind number goes first, and
 * the reader picks the decoder by it. PutAny and GetAny mirror each other case by case and share
 * the reference form of PutRef and GetRef. The value carries no overall length, so a reader that
 * takes more or less than was written misreads whatever follows.
 */
#include "AnyWire.h"

#include "DBException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

void PutRef(DataOutputStream& out, const IDRef& r) {
  out.PutShort(r.type_id);
  out.PutUnit(r.object_id);
}

// Separate statements fix the read order, which must match PutRef.
IDRef GetRef(DataInputStream& in) {
  IDRef r;
  r.type_id = in.GetShort();
  r.object_id = in.GetUnit();
  return r;
}

// A kind added to Any needs a case here and in GetAny; without one here, just its number would be
// written.
void PutAny(DataOutputStream& out, const Any& v) {
  out.PutUnit(v.GetKind());
  switch (v.GetKind()) {
    case Any::Text: out.PutString(v.GetText()); break;
    case Any::Unit: out.PutUnit(v.GetUnit()); break;
    case Any::Bool: out.PutBool(v.GetBool()); break;
    case Any::TextList:
      // An empty list is a count of 0 and reads back as an empty list of the same kind.
      out.PutUnit(static_cast<std::uint32_t>(v.GetTextList().size()));
      for (const std::string& s : v.GetTextList()) out.PutString(s);
      break;
    case Any::UnitList:
      out.PutUnit(static_cast<std::uint32_t>(v.GetUnitList().size()));
      for (std::uint32_t u : v.GetUnitList()) out.PutUnit(u);
      break;
    case Any::BoolList:
      out.PutUnit(static_cast<std::uint32_t>(v.GetBoolList().size()));
      for (bool b : v.GetBoolList()) out.PutBool(b);
      break;
    // -1 travels as 4294967295, and the cast in GetAny turns it back.
    case Any::Int: out.PutUnit(static_cast<std::uint32_t>(v.GetInt())); break;
    case Any::Int64: out.PutInt64(v.GetInt64()); break;
    case Any::Bytes: out.PutBytes(v.GetBytes().data(), v.GetBytes().size()); break;
    case Any::Ref: PutRef(out, v.GetRef()); break;
    case Any::RefList:
      out.PutUnit(static_cast<std::uint32_t>(v.GetRefList().size()));
      for (const IDRef& r : v.GetRefList()) PutRef(out, r);
      break;
    case Any::LocText:
      // A unit count, then (IETF tag, text) in tag order.
      out.PutUnit(static_cast<std::uint32_t>(v.GetLocText().Texts().size()));
      for (const auto& [tag, text] : v.GetLocText().Texts()) {
        out.PutString(tag);
        out.PutString(text);
      }
      break;
    case Any::Time: out << v.GetTime(); break;
  }
}

Any GetAny(DataInputStream& in) {
  // Kept at 32 bits and not cast to the 16-bit Kind: 65536 would become 0 there and pass as Text,
  // but here it reaches the default case.
  const std::uint32_t kind = in.GetUnit();
  switch (kind) {
    case Any::Text: return Any::FromText(in.GetString());
    case Any::Unit: return Any::FromUnit(in.GetUnit());
    case Any::Bool: return Any::FromBool(in.GetBool());
    case Any::TextList: {
      std::uint32_t n = in.GetUnit();
      std::vector<std::string> v;
      // The list grows with the elements read; no room is set aside from a count that comes out of
      // the payload.
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(in.GetString());
      return Any::FromTextList(std::move(v));
    }
    case Any::UnitList: {
      std::uint32_t n = in.GetUnit();
      std::vector<std::uint32_t> v;
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(in.GetUnit());
      return Any::FromUnitList(std::move(v));
    }
    case Any::BoolList: {
      std::uint32_t n = in.GetUnit();
      std::vector<bool> v;
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(in.GetBool());
      return Any::FromBoolList(std::move(v));
    }
    case Any::Int: return Any::FromInt(static_cast<std::int32_t>(in.GetUnit()));
    case Any::Int64: return Any::FromInt64(in.GetInt64());
    case Any::Bytes: return Any::FromBytes(in.GetBytes());
    case Any::Ref: return Any::FromRef(GetRef(in));
    case Any::RefList: {
      std::uint32_t n = in.GetUnit();
      std::vector<IDRef> v;
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(GetRef(in));
      return Any::FromRefList(std::move(v));
    }
    case Any::LocText: {
      std::uint32_t n = in.GetUnit();
      LocString v;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Read into a local first, because the evaluation order of function arguments is
        // unspecified and tag and text could be swapped.
        std::string tag = in.GetString();
        v.Set(LangID(tag), in.GetString());
      }
      return Any::FromLocText(std::move(v));
    }
    case Any::Time: {
      SysTime t;
      in >> t;
      return Any::FromTime(t);
    }
    // The length of an unknown kind's value cannot be known, so it cannot be skipped and decoding
    // has to stop.
    default: throw DBException("unknown value kind " + std::to_string(kind) + " in payload");
  }
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
