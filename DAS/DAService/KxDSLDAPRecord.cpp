/*
 * Counts a directory record's attributes and moves the record to and from its binary form in a
 * snapshot file. AddValue counts new attributes and ApplyFilters takes removed ones off, so that
 * operator== can turn down a record of another size before the base compares values. Save writes
 * names as ids into a table that later records go on using. Load needs that same table to turn ids
 * back into names, and passes the values through AddValue, which rebuilds the count.
 */
#include "KxDSLDAPRecord.h"

#include <algorithm>

#include "KxBase64Decoder.h"
#include "KxDASLogger.h"

KxDSLDAPRecord::KxDSLDAPRecord() = default;

KxDSLDAPRecord::KxDSLDAPRecord(const std::string& strServerName) : KxLDAPRecord(strServerName) {}

KxDSLDAPRecord::~KxDSLDAPRecord() = default;

// Counts attributes, not values: a second value for a name already in the map leaves the map's
// size, and so the count, as it was. An ignored attribute is not counted, so records that differ
// in it alone pass the size check in operator==.
bool KxDSLDAPRecord::AddValue(const std::string& strName, const std::string& strValue, bool bUnicode,
                              bool bNoEncode, bool bSidFromFile) {
  // Counted by what was stored: an unresolved primary group reports true
  // but stores no attribute.
  const std::size_t before = m_tValues.size();
  KxLDAPRecord::AddValue(strName, strValue, bUnicode, bNoEncode, bSidFromFile);
  if (m_tValues.size() > before && !IsIgnored(strName)) ++m_tValuesSize;
  return true;
}

void KxDSLDAPRecord::DropAttribute(const std::string& strName) const {
  KxLDAPRecord::DropAttribute(strName);
  m_tValuesSize = m_tValues.size();
}

void KxDSLDAPRecord::ApplyFilters(const FilterList_t& rFilters, const StringSet_t& rRegex,
                                  const StringSet_t& rWildcard) {
  // Filters only remove attributes, and never an ignored one, so every
  // attribute gone was counted.
  const std::size_t before = m_tValues.size();
  KxLDAPRecord::ApplyFilters(rFilters, rRegex, rWildcard);
  const std::size_t removed = before - m_tValues.size();
  // The count is unsigned, so std::min keeps it from wrapping below zero. With five counted
  // attributes and two emptied by filters, 5 becomes 3.
  m_tValuesSize -= std::min(removed, m_tValuesSize);
}

bool KxDSLDAPRecord::operator==(const KxDSLDAPRecord& rCompare) const {
  if (m_tValuesSize != rCompare.m_tValuesSize) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "LDAP record compare failed");
    DAS_LOG(KxDASLogger::eSeverityDebug, "Sizes are " << m_tValuesSize << " and " << rCompare.m_tValuesSize);
    return false;
  }
  return KxLDAPRecord::operator==(rCompare);
}

// The previous version gets the same state and loses its own link, so the chain ends there;
// SaveLDIF relies on this when it calls itself on that record. The pointer is not owned: the
// previous record must live until this one has been written.
void KxDSLDAPRecord::SetLDIFState(State eState, KxDSLDAPRecord* pExistingRecord) {
  m_tState = eState;
  m_pExistingRecord = pExistingRecord;
  if (pExistingRecord) {
    pExistingRecord->m_tState = eState;
    pExistingRecord->m_pExistingRecord = nullptr;
  }
}

// ---- stored form

bool KxDSLDAPRecord::Save(KxDSFile* pFile, StringVector_t& rAttributes) const {
  // The DN and GUID lead the body, and the loop below writes them once more if the map holds them
  // too. Load then adds to the same attribute twice, which leaves the count unchanged.
  if (!pFile->Write(kRecordMark) || !Write(pFile, kAttributeEntry, GetDNAttribute(), rAttributes) ||
      !Write(pFile, DN()) || !Write(pFile, kAttributeEntry, GetGUIDAttribute(), rAttributes) ||
      !Write(pFile, GUID())) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDAP record header");
    return false;
  }
  for (const auto& [name, set] : m_tValues) {
    if (IsIgnored(name)) continue;
    if (!Write(pFile, kAttributeEntry, name, rAttributes)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDAP attribute name" << name);
      return false;
    }
    for (const LDAPValue& value : *set) {
      if (!Write(pFile, value)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDAP attribute value");
        return false;
      }
    }
  }
  if (!pFile->Write(kEndEntry)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write LDAP record end ID");
    return false;
  }
  return true;
}

bool KxDSLDAPRecord::Write(KxDSFile* pFile, unsigned char ucType, const std::string& rString,
                           StringVector_t& rAttributes) const {
  // An id is the name's position in the table: starting from an empty one, dn, objectGUID and cn
  // become 0, 1 and 2. Bodies already written refer to these positions, so the table may grow but
  // must not be reordered.
  std::size_t id = 0;
  while (id < rAttributes.size() && id < 0xFFFF && rAttributes[id] != rString) ++id;
  if (id >= rAttributes.size() || id == 0xFFFF) {
    id = rAttributes.size();
    rAttributes.push_back(rString);
  }
  if (!pFile->Write(ucType)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write type");
    return false;
  }
  if (!pFile->Write(static_cast<unsigned short>(id))) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write attribute id");
    return false;
  }
  return true;
}

bool KxDSLDAPRecord::Write(KxDSFile* pFile, const LDAPValue& rValue) const {
  if (!pFile->Write(kValueEntry)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write value ID");
    return false;
  }
  if (!pFile->Write(static_cast<unsigned char>(rValue.IsBase64() ? 1 : 0))) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write Base64 encoding flag");
    return false;
  }
  if (!pFile->Write(rValue.Value())) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to write value");
    return false;
  }
  return true;
}

bool KxDSLDAPRecord::Load(KxDSFile* pFile, const StringVector_t& rAttributes) {
  KxDSFile::UINT32 mark = 0;
  if (!pFile->Read(mark)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read LDAP record ID");
    return false;
  }
  if (mark != kRecordMark) {
    DAS_LOG(KxDASLogger::eSeverityError, "Invalid LDAP record ID");
    return false;
  }
  std::string current;
  for (;;) {
    unsigned char type = 0, base64 = 0;
    std::string text;
    if (!Read(pFile, type, base64, text, rAttributes)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to read LDAP record data");
      return false;
    }
    if (type == kEndEntry) return true;
    if (type == kAttributeEntry) {
      current = text;
    } else {
      // A flag of 1 means Base64; another number loads as plain text. bNoEncode is true because
      // the text is already in the form Save took from the value.
      AddValue(current, text, base64 == 1, true, current == GetSidAttribute());
    }
  }
}

bool KxDSLDAPRecord::Read(KxDSFile* pFile, unsigned char& ucType, unsigned char& ucBase64, std::string& rString,
                          const StringVector_t& rAttributes) {
  if (!pFile->Read(ucType)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read LDAP record data ID");
    return false;
  }
  switch (ucType) {
    case kAttributeEntry: {
      unsigned short id = 0;
      if (!pFile->Read(id)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to read LDAP attribute ID");
        return false;
      }
      // Ids start at 0, so a table of three names takes 0 to 2 and refuses 3.
      if (id >= rAttributes.size()) {
        DAS_LOG(KxDASLogger::eSeverityError, "Invalid LDAP attribute ID");
        return false;
      }
      rString = rAttributes[id];
      return true;
    }
    case kValueEntry:
      if (!pFile->Read(ucBase64)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to read Base64 encoding flag");
        return false;
      }
      if (!pFile->Read(rString)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to read LDAP attribute value");
        return false;
      }
      return true;
    case kEndEntry:
      return true;
    default:
      DAS_LOG(KxDASLogger::eSeverityError, "Invalid LDAP record data ID");
      return false;
  }
}

// ---- NTLM identity

std::string KxDSLDAPRecord::SetNTLMIdentity(const StringMap_t& tNetBiosName) {
  bool base64 = false;
  std::string account = GetAttributeValue(GetUserIDAttribute(), base64, false);
  if (account.empty()) account = GetAttributeValue(GetCNAttribute(), base64, false);
  if (account.empty()) return std::string();
  const bool dnBase64 = DN().IsBase64();
  const std::string dn = DN().Decoded();
  std::string netbios;
  std::size_t best = dn.size();
  for (const auto& [key, value] : tNetBiosName) {
    // The empty key holds the default name: it fills in while nothing has matched yet, and a later
    // match replaces it.
    if (key.empty()) {
      if (netbios.empty()) netbios = value;
      continue;
    }
    // The key that starts earliest in the DN wins, as it covers more of the domain. In
    // CN=x,DC=east,DC=corp the key DC=corp starts at 13 and DC=east,DC=corp at 5, so the second
    // one's name is taken, whichever comes first in the map.
    const std::size_t at = dn.rfind(key);
    if (at != std::string::npos && at < best) {
      netbios = value;
      best = at;
    }
  }
  const std::string identity = netbios + "\\" + account;
  // The stored value follows the DN's form, Base64 if the DN is Base64, while the caller gets
  // plain text back.
  AddValue(GetNTLMIdentityAttribute(), identity, dnBase64, false, false);
  return identity;
}
