/*
 * Keeps one directory record as a map from attribute name to a set of values, with m_pDN and
 * m_pGUID pointing at two of those values for quick access. AddValue fills the record and rewrites
 * SIDs, primary groups and mail on the way in; ApplyFilters and IsValid later trim it. Attribute
 * names, validity rules and a map from group id to DN are shared by all records of the process.
 * Order matters: a record needs its DN before its SID, and a group must be loaded before the
 * members that name it as primary group. EmailToHashtable fills the table that IsValid can consult
 * for duplicate addresses.
 */
#include "KxLDAPRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include <boost/regex.hpp>

#include "KxBase64Decoder.h"
#include "KxDASFilter.h"
#include "KxDASLogger.h"
#include "KxHashTableStorage.h"
#include "KxIString.h"
#include "LoadCountingStorable.h"
#include "Query.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;

// Attribute names and values used by all records. Setters overwrite single fields, and the names
// with "ldif" in them are what CheckAttributeName translates to.
struct Names {
  std::string cn = "cn";
  std::string cnLdif = "cn";
  std::string dn = "dn";
  std::string dc = "DC";
  std::string memberOf = "memberOf";
  std::string ldifMemberOf = "memberOf";
  std::string ntlmIdentity = "NTLMIdentity";
  std::string groupMember = "uniqueMember";
  std::string ldifGroupMember = "member";
  std::string uid = "sAMAccountName";
  std::string primaryGroup = "primaryGroupID";
  std::string guid = "objectGUID";
  std::string guidLdif = "objectGUID";
  std::string objectClass = "objectClass";
  std::string sid = "objectSid";
  std::string mail = "mail";
  std::string mailLdif = "mail";
  std::string defaultNamingContext = "rootDomainNamingContext";
  std::string netBiosName = "nETBIOSName";
  std::string ncName = "nCName";
  std::string user = "User";
  std::string group = "Group";
  std::string changeType = "changetype";
};

// A function-local static is built on first use, so the names are ready even for code that runs
// during static initialisation.
Names& TheNames() {
  static Names names;
  return names;
}

// Class-wide rules. `sids` maps a server name to that server's groups, each filed under the last
// number of its SID with the group's DN as the value.
struct Rules {
  bool noEmptyEmail = true;
  StringSet_t ignored;
  KxLDAPRecord::SidMap_t sids;
};

Rules& TheRules() {
  static Rules rules;
  return rules;
}

// 8 bytes of header plus five sub-authorities of 4 bytes each.
constexpr std::size_t kSidSize = 28;

std::string LowerUtf8(const std::string& text) {
  std::string out;
  KxIString(text, "UTF8").ToLower().GetString(out, "UTF8");
  return out;
}

}  // namespace

KxMutex KxLDAPRecord::s_tDataMutex("");
// Stands in for a missing DN or GUID, so that code can dereference m_pDN and m_pGUID without a
// null test.
const KxLDAPRecord::LDAPValue KxLDAPRecord::ctEmptyValue;

// ---- LDAPValue

KxLDAPRecord::LDAPValue::LDAPValue(const std::string& strValue, bool bUnicode, bool bNoEncode)
    : m_bBase64(bUnicode), m_strValue(bUnicode && !bNoEncode ? KxBase64Decoder::encode(strValue, false) : strValue) {}

// Compares decoded text, so a value held as Base64 equals the plain text it stands for.
bool KxLDAPRecord::LDAPValue::operator==(const std::string& text) const { return Decoded() == text; }

// `bIsBase64` tells how the value is stored, not what is returned: with `bGetBase64` false a
// Base64 value comes back decoded while the flag is still true.
std::string KxLDAPRecord::LDAPValue::Value(bool& bIsBase64, bool bGetBase64) const {
  bIsBase64 = m_bBase64;
  return bGetBase64 ? m_strValue : Decoded();
}

std::string KxLDAPRecord::LDAPValue::Decoded() const {
  return m_bBase64 ? KxBase64Decoder::decode(m_strValue) : m_strValue;
}

std::string KxLDAPRecord::LDAPValue::ToLower(bool) {
  // Lower-casing Base64 text would change the bytes it stands for.
  m_strValue = m_bBase64 ? KxBase64Decoder::encode(LowerUtf8(Decoded()), false) : LowerUtf8(m_strValue);
  // This is the stored form, so a Base64 value is returned still encoded.
  return m_strValue;
}

// ---- record

KxLDAPRecord::KxLDAPRecord() = default;

KxLDAPRecord::KxLDAPRecord(const std::string& strServerName) : m_strServername(strServerName) {}

KxLDAPRecord::~KxLDAPRecord() = default;

// Returns true when the attribute is new to the record and false when the value joined an existing
// set; false is not a failure. True also comes back when a primary group id is unknown, and then
// nothing is stored.
bool KxLDAPRecord::AddValue(const std::string& strName, const std::string& strValue, bool bUnicode, bool bNoEncode,
                            bool bSidFromFile) {
  LDAPValue tValue(strValue, bUnicode, bNoEncode);
  std::string strUseName = strName;
  const Names& names = TheNames();
  if (strName == names.sid && !bSidFromFile) {
    if (strValue.size() < 9) {
      DAS_LOG(KxDASLogger::eSeverityError,
              "Invalid SID value of size " << strValue.size() << " received for DN " << m_pDN->Value());
    } else {
      const std::string raw = tValue.Decoded();
      const std::size_t count = static_cast<unsigned char>(raw[1]);
      // Byte 1 of a SID holds the number of sub-authorities. With 5 of them the SID needs 8 + 4 *
      // 5 = 28 bytes; checking this first keeps the read below inside the data.
      const std::size_t need = 8 + 4 * count;
      if (raw.size() < need) {
        DAS_LOG(KxDASLogger::eSeverityError, "Invalid SID value format " << need << " for size " << strValue.size()
                                                                         << " received for DN " << m_pDN->Value());
      } else {
        // Start of the last sub-authority: for 5 of them, offset 4 + 20 = 24. Its bytes are
        // little-endian, so 01 02 00 00 gives 513.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data()) + 4 + 4 * count;
        m_uiPrimaryGroupID = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                             std::uint32_t(p[3]) << 24;
        Guard lock(s_tDataMutex);
        std::unique_ptr<SidValueMap_t>& map = TheRules().sids[m_strServername];
        // Created under the same lock as the map entry, so the primary group branch does not meet
        // a null map.
        if (!map) map = std::make_unique<SidValueMap_t>();
        // Copies the DN, so the map does not depend on the record's lifetime. The DN must already
        // have been added, and for a repeated id the first DN stays.
        map->emplace(m_uiPrimaryGroupID, *m_pDN);
      }
    }
    tValue = LDAPValue(SIDToString(strValue), bUnicode, bNoEncode);
  } else if (strName == names.primaryGroup) {
    const std::uint32_t id = static_cast<std::uint32_t>(std::strtol(strValue.c_str(), nullptr, 10));
    {
      Guard lock(s_tDataMutex);
      const SidMap_t& sids = TheRules().sids;
      auto server = sids.find(m_strServername);
      // Without a known group for the id there is no DN to store, so the value is dropped. This is
      // why groups have to be loaded first, and under the same server name.
      if (server == sids.end()) return true;
      auto group = server->second->find(id);
      if (group == server->second->end()) return true;
      m_uiPrimaryGroupID = id;
      // Copied while the lock is held, since the map can change once it is released.
      tValue = group->second;
    }
    // The id is replaced by the group's DN and filed with the other groups, so IsMemberOf finds
    // the primary group too: "513" becomes the DN of the group whose SID ends in 513.
    strUseName = names.memberOf;
  } else if (strName == names.mail) {
    // Addresses that differ only in case become the same value, which also lets the duplicate
    // table match them.
    tValue.ToLower(bNoEncode);
  }

  auto found = m_tValues.find(strUseName);
  if (found != m_tValues.end()) {
    found->second->insert(tValue);
    return false;
  }
  auto set = std::make_unique<ValueSet_t>();
  // The set lives on the heap and only its unique_ptr moves into the map, so this address stays
  // good. Later values of the same attribute do not change m_pDN or m_pGUID.
  const LDAPValue* inserted = &*set->insert(tValue).first;
  m_tValues.emplace(strUseName, std::move(set));
  if (strUseName == names.dn) m_pDN = inserted;
  if (strUseName == names.guid) m_pGUID = inserted;
  return true;
}

// Const because IsValid, itself const, uses it to trim the record.
void KxLDAPRecord::DropAttribute(const std::string& strName) const {
  auto found = m_tValues.find(strName);
  if (found == m_tValues.end()) return;
  const bool keys = strName == GetDNAttribute() || strName == GetGUIDAttribute();
  if (keys) {
    // The references must not outlive the set they point into.
    if (strName == GetDNAttribute()) m_pDN = &ctEmptyValue;
    if (strName == GetGUIDAttribute()) m_pGUID = &ctEmptyValue;
  }
  m_tValues.erase(found);
}

// Points the DN and GUID at their sets again after these were replaced or erased. With several
// values it takes the first in set order, which need not be the first added.
void KxLDAPRecord::RefreshKeys() const {
  const ValueSet_t* dn = Values(GetDNAttribute());
  const ValueSet_t* guid = Values(GetGUIDAttribute());
  m_pDN = dn && !dn->empty() ? &*dn->begin() : &ctEmptyValue;
  m_pGUID = guid && !guid->empty() ? &*guid->begin() : &ctEmptyValue;
}

// Null when the attribute is absent. The pointer is good only until the attribute is erased or its
// set replaced.
const KxLDAPRecord::ValueSet_t* KxLDAPRecord::Values(const std::string& strName) const {
  auto found = m_tValues.find(strName);
  return found == m_tValues.end() ? nullptr : found->second.get();
}

bool KxLDAPRecord::IsUser() const {
  const ValueSet_t* classes = Values(GetObjectClassAttribute());
  if (!classes) return false;
  for (const LDAPValue& v : *classes)
    if (v.Value() == GetUserValue()) return true;
  return false;
}

bool KxLDAPRecord::HasMail() const {
  const ValueSet_t* mail = Values(GetMailAttribute());
  return mail && !mail->empty();
}

bool KxLDAPRecord::IsMemberOf(const std::string& strGroup) const {
  const ValueSet_t* groups = Values(GetMemberOfAttribute());
  if (!groups) return false;
  for (const LDAPValue& v : *groups)
    if (v == strGroup) return true;
  return false;
}

std::string KxLDAPRecord::GetAttributeValue(const std::string& strName, bool& bIsBase64, bool bGetBase64) const {
  const ValueSet_t* set = Values(strName);
  // Set before the early return, so the flag is defined for a missing attribute too.
  bIsBase64 = false;
  if (!set || set->empty()) return std::string();
  return set->begin()->Value(bIsBase64, bGetBase64);
}

void KxLDAPRecord::GetAttributeValues(const std::string& strName, StringSet_t& rValues) const {
  rValues.clear();
  const ValueSet_t* set = Values(strName);
  if (!set) return;
  // Base64 values are passed through MarkUnicode, so the plain strings in the result can still be
  // told apart.
  for (const LDAPValue& v : *set)
    rValues.insert(v.IsBase64() ? kstr::AuthHelper::Query::MarkUnicode(v.Value(), true) : v.Value());
}

// Filters run in list order, each on the output of the one before. A filter touches an attribute
// only if the name is in the set for its type, REGEX or WILDCARD, and is not ignored.
void KxLDAPRecord::ApplyFilters(const FilterList_t& rFilters, const StringSet_t& rRegex,
                                const StringSet_t& rWildcard) {
  bool changed = false;
  for (const KxDASFilter* filter : rFilters) {
    for (auto it = m_tValues.begin(); it != m_tValues.end();) {
      const std::string& name = it->first;
      const bool applies = !IsIgnored(name) && ((rRegex.count(name) && filter->Type() == REGEX) ||
                                                (rWildcard.count(name) && filter->Type() == WILDCARD));
      if (!applies) {
        ++it;
        continue;
      }
      auto kept = std::make_unique<ValueSet_t>();
      for (const LDAPValue& v : *it->second) {
        std::string result = filter->DoFilter(v.Decoded());
        // The filter worked on decoded text, so a value that was Base64 is encoded again here. An
        // empty result drops the value, and equal results merge in the set.
        if (!result.empty()) kept->insert(LDAPValue(result, v.IsBase64(), false));
      }
      changed = true;
      if (kept->empty()) {
        // An attribute left without values is removed; erase returns the next one, so the loop
        // must not advance as well.
        it = m_tValues.erase(it);
      } else {
        it->second = std::move(kept);
        ++it;
      }
    }
    // Replaced sets took the old DN and GUID values with them, so the pointers are renewed before
    // anything reads them.
    if (changed) RefreshKeys();
  }
}

// Needs a DN and a GUID, and for users also looks at mail. Though const, it removes unacceptable
// addresses from the record, so its result can depend on what an earlier call dropped.
bool KxLDAPRecord::IsValid(const boost::regex* pRegex, KxHashTableStorage* pDupEmail) const {
  if (m_pDN->Empty() || m_pGUID->Empty()) return false;
  if (!IsUser()) return true;
  auto mail = m_tValues.find(GetMailAttribute());
  if (mail == m_tValues.end()) return !GetNoEmptyEmail();
  ValueSet_t& values = *mail->second;
  for (auto it = values.begin(); it != values.end();) {
    const std::string text = it->Decoded();
    // Keeps lengths 5 to 250; the cheap test comes first and spares the regex and the file lookup.
    bool drop = text.size() <= 4 || text.size() > 250;
    if (!drop && pRegex) {
      try {
        drop = !boost::regex_match(text, *pRegex);
      } catch (...) {
        // Boost.Regex can throw when a match becomes too complex; such an address counts as not
        // matching.
        drop = true;
      }
    }
    if (!drop && pDupEmail) {
      // A fresh counter for each address, so counts do not add up across the loop. A count of 2
      // keeps the address, 3 drops it.
      LoadCountingStorable counter;
      if (pDupEmail->Lookup(text, counter) && counter.Count() > 2) {
        DAS_LOG(KxDASLogger::eSeverityDebug,
                "LDAP record [" << m_pDN->Value() << "] contains duplicate email [" << text << "]. Email dropped");
        drop = true;
      }
    }
    it = drop ? values.erase(it) : std::next(it);
  }
  // When mail is required, a user who lost every address is invalid. Otherwise the record stays
  // valid and the empty attribute is removed.
  if (GetNoEmptyEmail()) return !values.empty();
  if (values.empty()) DropAttribute(GetMailAttribute());
  return true;
}

void KxLDAPRecord::EmailToHashtable(KxHashTableStorage* pDupEmail) const {
  if (!pDupEmail || !IsUser() || m_pDN->Empty() || m_pGUID->Empty()) return;
  const ValueSet_t* mail = Values(GetMailAttribute());
  if (!mail) return;
  for (const LDAPValue& v : *mail) {
    const std::string text = v.Decoded();
    if (text.size() < 5 || text.size() > 254) continue;
    LoadCountingStorable counter;
    // Lookup runs even for an address already in the table; only an absent one is inserted.
    if (!pDupEmail->Lookup(text, counter)) pDupEmail->Insert(text, LoadCountingStorable());
  }
}

bool KxLDAPRecord::operator==(const KxLDAPRecord& other) const {
  if (*m_pGUID != *other.m_pGUID || *m_pDN != *other.m_pDN) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP record compare failed");
    DAS_LOG(KxDASLogger::eSeverityDebug, "GUIDs are " << m_pGUID->Value() << " and " << other.m_pGUID->Value());
    DAS_LOG(KxDASLogger::eSeverityDebug, "DNs are " << m_pDN->Value() << " and " << other.m_pDN->Value());
    return false;
  }
  for (const auto& [name, set] : m_tValues) {
    // Ignored attributes cannot make records differ, but the DN and GUID were compared above
    // whether ignored or not.
    if (IsIgnored(name)) continue;
    const ValueSet_t* theirs = other.Values(name);
    if (!theirs || theirs->size() != set->size()) return false;
    // The sizes are equal, so finding each value on the other side is enough to show equal sets.
    for (const LDAPValue& v : *set)
      if (!theirs->count(v)) return false;
  }
  return true;
}

bool KxLDAPRecord::ValueSetCompare(const ValueSet_t& lhs, const ValueSet_t& rhs) const {
  if (lhs.size() != rhs.size()) return false;
  // Walks both sets in step; the size check above keeps `r` from running past its end.
  for (auto l = lhs.begin(), r = rhs.begin(); l != lhs.end(); ++l, ++r)
    if (*l != *r) return false;
  return true;
}

void KxLDAPRecord::PrintSelf() const {
  std::cout << "<" << GetDNAttribute() << ">[" << m_pDN->Value() << "]\n";
  std::cout << "<" << GetGUIDAttribute() << ">[" << m_pGUID->Value() << "]\n";
  // The DN and GUID appear again here, as they are also in the map. A ':' marks values stored as
  // Base64.
  for (const auto& [name, set] : m_tValues)
    for (const LDAPValue& v : *set) std::cout << "<" << name << ">[" << (v.IsBase64() ? ":" : "") << v.Value() << "]\n";
}

// ---- class-wide

std::string KxLDAPRecord::CheckAttributeName(const std::string& name) {
  // The first match wins, so order counts if two attributes are given the same name. The primary
  // group maps to the member-of name because AddValue stores it as a membership; unlisted names
  // come back unchanged.
  const Names& n = TheNames();
  if (name == n.guid) return n.guidLdif;
  if (name == n.mail) return n.mailLdif;
  if (name == n.memberOf) return n.ldifMemberOf;
  if (name == n.groupMember) return n.ldifGroupMember;
  if (name == n.cn) return n.cnLdif;
  if (name == n.primaryGroup) return n.ldifMemberOf;
  return name;
}

// Prints five sub-authorities whatever the SID's own count says, so one with only 32 and 544 gives
// "S-1-5-32-544-0-0-0". Bytes past 28 are ignored.
std::string KxLDAPRecord::SIDToString(const std::string& strValue) {
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "Converting SID to string: " << " data size: " << strValue.size() << " type size: " << kSidSize);
  // A short value is read as if padded with zeros, never past its end.
  unsigned char sid[kSidSize] = {};
  std::memcpy(sid, strValue.data(), std::min(strValue.size(), kSidSize));
  unsigned long long authority = 0;
  // The authority is 6 bytes, big-endian: 00 00 00 00 00 05 gives 5. The sub-authorities below are
  // little-endian.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  auto sub = [&](int i) {
    const unsigned char* p = sid + 8 + 4 * i;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  };
  // The longest possible result is 76 characters, so it fits.
  char text[128];
  std::snprintf(text, sizeof text, "%c-%d-%llu-%u-%u-%u-%u-%u", 'S', sid[0], authority, sub(0), sub(1), sub(2),
                sub(3), sub(4));
  std::string result(text);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Converted SID: " << result << ", size: " << result.size());
  return result;
}

// Returns the position of the comma that follows `cn` in `dn`, not where the match starts: "Bob"
// in "cn=Bob,dc=x" gives 6. No match, or a match with no comma after it, gives npos. A DN of at
// most two characters must equal `cn` as a whole and gives 0.
std::size_t KxLDAPRecord::FindCNInDN(const std::string& dn, const std::string& cn) {
  if (cn.size() > dn.size()) return std::string::npos;
  if (dn.size() <= 2) return dn == cn ? 0 : std::string::npos;
  if (cn.empty()) return std::string::npos;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t p = 0;
  std::size_t i = 0;
  while (i < dn.size()) {
    const char c = cn[p];
    std::size_t next;
    // One character of `cn` may appear in the DN as itself, after a backslash, or as a backslash
    // and two hex digits: ',' matches "\," and also "\2C", as 2 * 16 + 12 = 44. `next` skips the
    // whole form, so "a,b" in "cn=a\,b,dc=x" gives 7.
    if (dn[i] == c) {
      next = i + 1;
    } else if (dn[i] == '\\' && i + 1 < dn.size() && dn[i + 1] == c) {
      next = i + 2;
    } else if (dn[i] == '\\' && i + 2 < dn.size() && hex(dn[i + 1]) >= 0 && hex(dn[i + 2]) >= 0 &&
               hex(dn[i + 1]) * 16 + hex(dn[i + 2]) == static_cast<unsigned char>(c)) {
      next = i + 3;
    } else {
      p = 0;
      ++i;
      continue;
    }
    if (++p == cn.size()) {
      // Requiring the comma rejects a mere prefix, such as "Bob" in "cn=Bobby,dc=x"; the search
      // then goes on from there.
      if (next < dn.size() && dn[next] == ',') return next;
      p = 0;
    }
    i = next;
  }
  return std::string::npos;
}

void KxLDAPRecord::ClearSidMap() { TheRules().sids.clear(); }

void KxLDAPRecord::SetNoEmptyEmail(bool bNoEmptyEmail) {
  Guard lock(s_tDataMutex);
  TheRules().noEmptyEmail = bNoEmptyEmail;
}

bool KxLDAPRecord::GetNoEmptyEmail() { return TheRules().noEmptyEmail; }

// ApplyFilters and operator== skip an ignored attribute; AddValue still stores it.
void KxLDAPRecord::IgnoreAttribute(const std::string& name) {
  Guard lock(s_tDataMutex);
  TheRules().ignored.insert(name);
}

bool KxLDAPRecord::IsIgnored(const std::string& name) { return TheRules().ignored.count(name) != 0; }

void KxLDAPRecord::ResetRecordRules() {
  Guard lock(s_tDataMutex);
  // Besides restoring the defaults this empties the SID map, so primary groups stay unresolved
  // until groups are loaded again.
  TheRules() = Rules();
}

// The getters return references to the live fields, so a reference kept by a caller shows the new
// text after a setter or ResetAttributeNames runs.
#define KX_RECORD_NAME_GETTER(getter, field) \
  const std::string& KxLDAPRecord::getter() { return TheNames().field; }
KX_RECORD_NAME_GETTER(GetCNAttribute, cn)
KX_RECORD_NAME_GETTER(GetCNLDIFAttribute, cnLdif)
KX_RECORD_NAME_GETTER(GetDNAttribute, dn)
KX_RECORD_NAME_GETTER(GetDCAttribute, dc)
KX_RECORD_NAME_GETTER(GetMemberOfAttribute, memberOf)
KX_RECORD_NAME_GETTER(GetLDIFMemberOfAttribute, ldifMemberOf)
KX_RECORD_NAME_GETTER(GetNTLMIdentityAttribute, ntlmIdentity)
KX_RECORD_NAME_GETTER(GetGroupMembershipAttribute, groupMember)
KX_RECORD_NAME_GETTER(GetLDIFGroupMembershipAttribute, ldifGroupMember)
KX_RECORD_NAME_GETTER(GetUserIDAttribute, uid)
KX_RECORD_NAME_GETTER(GetPrimaryGroupAttribute, primaryGroup)
KX_RECORD_NAME_GETTER(GetGUIDAttribute, guid)
KX_RECORD_NAME_GETTER(GetObjectClassAttribute, objectClass)
KX_RECORD_NAME_GETTER(GetSidAttribute, sid)
KX_RECORD_NAME_GETTER(GetMailAttribute, mail)
KX_RECORD_NAME_GETTER(GetDefaultNamingContextAttribute, defaultNamingContext)
KX_RECORD_NAME_GETTER(GetNetBiosNameAttribute, netBiosName)
KX_RECORD_NAME_GETTER(GetNCNameAttribute, ncName)
KX_RECORD_NAME_GETTER(GetUserValue, user)
KX_RECORD_NAME_GETTER(GetGroupValue, group)
KX_RECORD_NAME_GETTER(GetChangeTypeValue, changeType)
#undef KX_RECORD_NAME_GETTER

#define KX_RECORD_NAME_SETTER(setter, field)            \
  void KxLDAPRecord::setter(const std::string& name) { \
    Guard lock(s_tDataMutex);                          \
    TheNames().field = name;                           \
  }
KX_RECORD_NAME_SETTER(SetCNAttribute, cn)
KX_RECORD_NAME_SETTER(SetNTLMIdentityAttribute, ntlmIdentity)
KX_RECORD_NAME_SETTER(SetGroupMembershipAttribute, groupMember)
KX_RECORD_NAME_SETTER(SetLDIFGroupMembershipAttribute, ldifGroupMember)
KX_RECORD_NAME_SETTER(SetUserIDAttribute, uid)
KX_RECORD_NAME_SETTER(SetPrimaryGroupAttribute, primaryGroup)
KX_RECORD_NAME_SETTER(SetGUIDAttribute, guid)
KX_RECORD_NAME_SETTER(SetObjectClassAttribute, objectClass)
KX_RECORD_NAME_SETTER(SetSidAttribute, sid)
KX_RECORD_NAME_SETTER(SetMailAttribute, mail)
#undef KX_RECORD_NAME_SETTER

void KxLDAPRecord::SetMemberOfAttribute(const std::string& name) {
  Guard lock(s_tDataMutex);
  Names& names = TheNames();
  // Group DNs are filed under this name, so sharing it with mail, GUID or DN would mix them into
  // those sets. Such a name is ignored without a message and the old one stays.
  if (name == names.mail || name == names.guid || name == names.dn) return;
  names.memberOf = name;
}

void KxLDAPRecord::ResetAttributeNames() {
  Guard lock(s_tDataMutex);
  // Assigns into the existing object, so references handed out by the getters remain valid.
  TheNames() = Names();
}
