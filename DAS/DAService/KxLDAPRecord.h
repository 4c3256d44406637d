#ifndef KXLDAPRECORD_H
#define KXLDAPRECORD_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/regex_fwd.hpp>

#include "KxDASTypes.h"
#include "KxMutex.h"

class KxDASFilter;
class KxHashTableStorage;

// One directory object (a user or a group): named attributes, each with an
// ordered set of values, plus quick references to the DN and GUID values.
// Records are not locked: one pipeline task holds a record at a time.
//
// The class also keeps the process-wide vocabulary: the configurable
// attribute names (setters under s_tDataMutex, between jobs), the ignore
// list, the e-mail rule and the per-server map from relative identifiers to
// group DNs that resolves primaryGroupID.
class KxLDAPRecord {
 public:
  // One attribute value; a value that is not plain text is held as Base64.
  class LDAPValue {
   public:
    LDAPValue() = default;
    explicit LDAPValue(const std::string& strValue) : m_strValue(strValue) {}
    LDAPValue(const std::string& strValue, bool bBase64) : m_bBase64(bBase64), m_strValue(strValue) {}
    // `bUnicode` flags the value; unless `bNoEncode` its text is encoded.
    LDAPValue(const std::string& strValue, bool bUnicode, bool bNoEncode);

    // Order and equality look at the stored text only, never the flag.
    bool operator<(const LDAPValue& other) const { return m_strValue < other.m_strValue; }
    bool operator==(const LDAPValue& other) const { return m_strValue == other.m_strValue; }
    bool operator!=(const LDAPValue& other) const { return m_strValue != other.m_strValue; }
    // Against the bytes the value stands for (decoded when Base64).
    bool operator==(const std::string& text) const;

    // The stored text with `bGetBase64` or for a plain value; else decoded.
    std::string Value(bool& bIsBase64, bool bGetBase64) const;
    // The text the value stands for.
    std::string Decoded() const;
    // Lower-cases the text the value stands for (a Base64 value is decoded,
    // lower-cased as UTF-8 and encoded again); returns the new stored text.
    std::string ToLower(bool bNoEncode);

    bool IsBase64() const { return m_bBase64; }
    const std::string& Value() const { return m_strValue; }
    bool Empty() const { return m_strValue.empty(); }

   private:
    bool m_bBase64 = false;
    std::string m_strValue;
  };

  typedef std::set<LDAPValue> ValueSet_t;
  typedef std::map<std::string, std::unique_ptr<ValueSet_t>> ValuesMap_t;
  typedef std::map<std::uint32_t, LDAPValue> SidValueMap_t;
  typedef std::map<std::string, std::unique_ptr<SidValueMap_t>> SidMap_t;
  typedef std::list<const KxDASFilter*> FilterList_t;

  static KxMutex s_tDataMutex;
  static const LDAPValue ctEmptyValue;

  virtual bool operator==(const KxLDAPRecord& other) const;
  // Adds one value; true when a new attribute was made (or nothing was
  // stored for an unresolved primary group), false for an existing one.
  virtual bool AddValue(const std::string& strName, const std::string& strValue, bool bUnicode, bool bNoEncode,
                        bool bSidFromFile);
  virtual void DropAttribute(const std::string& strName) const;
  virtual ~KxLDAPRecord();
  KxLDAPRecord(const KxLDAPRecord&) = delete;
  KxLDAPRecord& operator=(const KxLDAPRecord&) = delete;

  const ValueSet_t* Values(const std::string& strName) const;
  const ValuesMap_t& Values() const { return m_tValues; }
  bool IsEmpty() const { return m_tValues.empty(); }
  bool IsUser() const;
  bool HasMail() const;
  bool IsMemberOf(const std::string& strGroup) const;
  std::string GetAttributeValue(const std::string& strName, bool& bIsBase64, bool bGetBase64) const;
  void GetAttributeValues(const std::string& strName, StringSet_t& rValues) const;

  void ApplyFilters(const FilterList_t& rFilters, const StringSet_t& rRegex, const StringSet_t& rWildcard);
  // Drops offending mail values; `pRegex` and `pDupEmail` may be null.
  bool IsValid(const boost::regex* pRegex, KxHashTableStorage* pDupEmail) const;
  void EmailToHashtable(KxHashTableStorage* pDupEmail) const;
  bool ValueSetCompare(const ValueSet_t& lhs, const ValueSet_t& rhs) const;

  std::uint32_t GetPrimaryGroupID() const { return m_uiPrimaryGroupID; }
  const LDAPValue& DN() const { return *m_pDN; }
  const LDAPValue& GUID() const { return *m_pGUID; }
  const std::string& GetDN() const { return m_pDN->Value(); }
  const std::string& GetGUID() const { return m_pGUID->Value(); }
  bool HasDN() const { return !m_pDN->Empty(); }
  bool HasGUID() const { return !m_pGUID->Empty(); }
  const std::string& GetServerName() const { return m_strServername; }
  void PrintSelf() const;

  static const std::string& GetCNAttribute();
  static const std::string& GetCNLDIFAttribute();
  static const std::string& GetDNAttribute();
  static const std::string& GetDCAttribute();
  static const std::string& GetMemberOfAttribute();
  static const std::string& GetLDIFMemberOfAttribute();
  static const std::string& GetNTLMIdentityAttribute();
  static const std::string& GetGroupMembershipAttribute();
  static const std::string& GetLDIFGroupMembershipAttribute();
  static const std::string& GetUserIDAttribute();
  static const std::string& GetPrimaryGroupAttribute();
  static const std::string& GetGUIDAttribute();
  static const std::string& GetObjectClassAttribute();
  static const std::string& GetSidAttribute();
  static const std::string& GetMailAttribute();
  static const std::string& GetDefaultNamingContextAttribute();
  static const std::string& GetNetBiosNameAttribute();
  static const std::string& GetNCNameAttribute();
  static const std::string& GetUserValue();
  static const std::string& GetGroupValue();
  static const std::string& GetChangeTypeValue();

  static void SetCNAttribute(const std::string& name);
  // Left unchanged when `name` is the current mail, GUID or DN name.
  static void SetMemberOfAttribute(const std::string& name);
  static void SetNTLMIdentityAttribute(const std::string& name);
  static void SetGroupMembershipAttribute(const std::string& name);
  static void SetLDIFGroupMembershipAttribute(const std::string& name);
  static void SetUserIDAttribute(const std::string& name);
  static void SetPrimaryGroupAttribute(const std::string& name);
  static void SetGUIDAttribute(const std::string& name);
  static void SetObjectClassAttribute(const std::string& name);
  static void SetSidAttribute(const std::string& name);
  static void SetMailAttribute(const std::string& name);
  static void SetNoEmptyEmail(bool bNoEmptyEmail);
  static bool GetNoEmptyEmail();

  static void IgnoreAttribute(const std::string& name);
  static bool IsIgnored(const std::string& name);
  // The LDIF name of a source attribute name (others unchanged).
  static std::string CheckAttributeName(const std::string& name);
  // "S-rev-authority-s1-s2-s3-s4-s5" from the first 28 bytes (missing bytes
  // read as zero).
  static std::string SIDToString(const std::string& strValue);
  // Index of the comma that ends `cn` inside `dn`, or npos.
  static std::size_t FindCNInDN(const std::string& dn, const std::string& cn);
  static void ClearSidMap();

  // Back to the initial texts (tests).
  static void ResetAttributeNames();
  // Ignore list empty and e-mail rule on (tests).
  static void ResetRecordRules();

 protected:
  KxLDAPRecord();
  explicit KxLDAPRecord(const std::string& strServerName);

  mutable ValuesMap_t m_tValues;

 private:
  // Points the DN and GUID references at their first values (or the empty value).
  void RefreshKeys() const;

  std::uint32_t m_uiPrimaryGroupID = 0;
  mutable const LDAPValue* m_pDN = &ctEmptyValue;
  mutable const LDAPValue* m_pGUID = &ctEmptyValue;
  std::string m_strServername;
};

#endif
