/*
 * Chooses which query implementation to make and defines the format of result items. Create asks
 * the factory held in one mutex-guarded slot, or makes the libldap query when the slot is empty.
 * The Mark functions put a marker before a text, and IsAttribute, IsValueUnicode and GetValue read
 * it back.
 */
#include "Query.h"

#include <mutex>

namespace kstr {
namespace AuthHelper {

// Item markers: a control byte no directory text starts an item with, a
// letter for the kind and a separator.
const std::string Query::c_strAttribute =
    "\x01"
    "A:";
// The literals are split because a hex escape takes in all hex digits after it: the attribute
// marker written as "\x01A:" would start with the single byte 0x1A.
const std::string Query::c_strValue =
    "\x01"
    "V:";
const std::string Query::c_strUnicodeValue =
    "\x01"
    "U:";

owning_ptr<Query> CreateLdapLibQuery(const LDAPSourceInfo& source);  // LdapLibQuery.cpp

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

Query::Factory& FactorySlot() {
  static Query::Factory factory;
  return factory;
}

// An item shorter than 3 bytes just compares unequal.
bool HasMarker(const std::string& item, const std::string& marker) { return item.compare(0, 3, marker) == 0; }

}  // namespace

owning_ptr<Query> Query::Create(const LDAPSourceInfo& source) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    // Copied out so that the factory runs without the lock and may itself call Create.
    factory = FactorySlot();
  }
  return factory ? factory(source) : CreateLdapLibQuery(source);
}

owning_ptr<Query> Query::CreateLibraryQuery(const LDAPSourceInfo& source) { return CreateLdapLibQuery(source); }

void Query::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  FactorySlot() = std::move(factory);
}

bool Query::IsAttribute(const std::string& item) { return HasMarker(item, c_strAttribute); }

std::string Query::GetValue(const std::string& item) { return item.size() >= 3 ? item.substr(3) : std::string(); }

bool Query::IsValueUnicode(const std::string& item) { return HasMarker(item, c_strUnicodeValue); }

std::string Query::MarkUnicode(const std::string& text, bool unicode) {
  return (unicode ? c_strUnicodeValue : c_strValue) + text;
}

std::string Query::MarkAttribute(const std::string& name) { return c_strAttribute + name; }

bool Query::IsSafeString(const std::string& value) {
  if (!value.empty() && (value[0] == ' ' || value[0] == ':' || value[0] == '<')) return false;
  // Unsigned, since a plain char above 0x7F may be negative.
  for (unsigned char c : value) {
    if (c == 0 || c == '\n' || c == '\r' || c > 0x7F) return false;
  }
  return true;
}

}  // namespace AuthHelper
}  // namespace kstr
