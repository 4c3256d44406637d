#ifndef KSTR_ANY_H
#define KSTR_ANY_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "AnyWrongType.h"
#include "IDRef.h"
#include "LocString.h"
#include "SysTime.h"

namespace kstr {

// A tagged value of a setting or an object property. Kinds 0 to 5 are the
// text, unsigned 32-bit, boolean kinds and lists of them; 6 and up are the
// store's own (signed numbers, bytes, object references, localised texts,
// times). Reading a
// kind the value does not hold throws AnyImpl::WrongType.
class Any {
 public:
  enum Kind : std::uint16_t {
    Text = 0,
    Unit = 1,
    Bool = 2,
    TextList = 3,
    UnitList = 4,
    BoolList = 5,
    Int = 6,        // signed 32-bit
    Int64 = 7,      // signed 64-bit
    Bytes = 8,
    Ref = 9,        // object reference
    RefList = 10,
    LocText = 11,   // localised text: one UTF-8 text per language tag
    Time = 12,
  };
  static constexpr std::uint16_t kKindCount = 13;

  using Ref_t = PolicyBroker::PolicyDB::IDRef;
  using Bytes_t = std::vector<unsigned char>;

  Any() : m_v(std::string()) {}
  static Any FromText(std::string v) { return Any(std::move(v)); }
  static Any FromUnit(std::uint32_t v) { return Any(v); }
  static Any FromBool(bool v) { return Any(v); }
  static Any FromTextList(std::vector<std::string> v) { return Any(std::move(v)); }
  static Any FromUnitList(std::vector<std::uint32_t> v) { return Any(std::move(v)); }
  static Any FromBoolList(std::vector<bool> v) { return Any(std::move(v)); }
  static Any FromInt(std::int32_t v) { return Any(v); }
  static Any FromInt64(std::int64_t v) { return Any(v); }
  static Any FromBytes(Bytes_t v) { return Any(std::move(v)); }
  static Any FromRef(Ref_t v) { return Any(v); }
  static Any FromRefList(std::vector<Ref_t> v) { return Any(std::move(v)); }
  static Any FromLocText(LocString v) { return Any(std::move(v)); }
  static Any FromTime(SysTime v) { return Any(v); }

  Kind GetKind() const { return static_cast<Kind>(m_v.index()); }

  const std::string& GetText() const { return Get<std::string>(Text); }
  std::uint32_t GetUnit() const { return Get<std::uint32_t>(Unit); }
  bool GetBool() const { return Get<bool>(Bool); }
  const std::vector<std::string>& GetTextList() const { return Get<std::vector<std::string>>(TextList); }
  const std::vector<std::uint32_t>& GetUnitList() const { return Get<std::vector<std::uint32_t>>(UnitList); }
  const std::vector<bool>& GetBoolList() const { return Get<std::vector<bool>>(BoolList); }
  std::int32_t GetInt() const { return Get<std::int32_t>(Int); }
  std::int64_t GetInt64() const { return Get<std::int64_t>(Int64); }
  const Bytes_t& GetBytes() const { return Get<Bytes_t>(Bytes); }
  const Ref_t& GetRef() const { return Get<Ref_t>(Ref); }
  const std::vector<Ref_t>& GetRefList() const { return Get<std::vector<Ref_t>>(RefList); }
  const LocString& GetLocText() const { return Get<LocString>(LocText); }
  const SysTime& GetTime() const { return Get<SysTime>(Time); }

  // The list itself, for appending in place instead of rebuilding the value
  // (a list can hold 100,000 texts); throws WrongType like the getters.
  std::vector<std::string>& MutableTextList() { return const_cast<std::vector<std::string>&>(GetTextList()); }
  std::vector<std::uint32_t>& MutableUnitList() {
    return const_cast<std::vector<std::uint32_t>&>(GetUnitList());
  }

  bool operator==(const Any& o) const { return m_v == o.m_v; }
  bool operator!=(const Any& o) const { return !(m_v == o.m_v); }

 private:
  // Alternative order is the kind number.
  using Variant = std::variant<std::string, std::uint32_t, bool, std::vector<std::string>,
                               std::vector<std::uint32_t>, std::vector<bool>, std::int32_t,
                               std::int64_t, Bytes_t, Ref_t, std::vector<Ref_t>, LocString, SysTime>;
  template <class T>
  explicit Any(T v) : m_v(std::in_place_type<T>, std::move(v)) {}
  template <class T>
  const T& Get(Kind k) const {
    if (const T* p = std::get_if<T>(&m_v)) return *p;
    throw AnyImpl::WrongType(static_cast<int>(m_v.index()), k);
  }

  Variant m_v;
};

}  // namespace kstr

#endif
