#ifndef KXDSLDAPRECORD_H
#define KXDSLDAPRECORD_H

#include <cstddef>
#include <string>

#include "KxDASTypes.h"
#include "KxDSFile.h"
#include "KxLDAPRecord.h"

class KxDASContext;
class KxDASLDIFStorage;
class KxFile;

// The record as the storage keeps it: its body in a snapshot file ("LDRC",
// attribute and value entries, end entry), a count of its attributes for a
// quick comparison, its change state with a link to the previous version,
// and the LDIF text it writes of itself. Takes no lock; one task holds a
// record at a time. Failures are logged and give false.
class KxDSLDAPRecord : public KxLDAPRecord {
 public:
  enum State : std::uint32_t { eNone = 0, eAdd = 1, eDelete = 2 };

  static constexpr KxDSFile::UINT32 kRecordMark = 0x4C445243;
  static constexpr unsigned char kAttributeEntry = 2;
  static constexpr unsigned char kValueEntry = 3;
  static constexpr unsigned char kEndEntry = 4;

  KxDSLDAPRecord();
  explicit KxDSLDAPRecord(const std::string& strServerName);
  ~KxDSLDAPRecord() override;

  bool AddValue(const std::string& strName, const std::string& strValue, bool bUnicode, bool bNoEncode,
                bool bSidFromFile) override;
  void DropAttribute(const std::string& strName) const override;
  // The base filtering; an attribute it empties and removes leaves the
  // count too (the filter engine calls it on this type).
  void ApplyFilters(const FilterList_t& rFilters, const StringSet_t& rRegex, const StringSet_t& rWildcard);
  using KxLDAPRecord::operator==;
  // Counts first (attributes only `rCompare` has), then the base comparison.
  virtual bool operator==(const KxDSLDAPRecord& rCompare) const;

  void SetLDIFState(State eState, KxDSLDAPRecord* pExistingRecord);
  State GetLDIFState() const { return m_tState; }
  KxDSLDAPRecord* GetExistingRecord() const { return m_pExistingRecord; }
  const KxDASContext* Context() const { return m_pContext; }
  void Context(const KxDASContext* pContext) { m_pContext = pContext; }
  void* GetMiscData() const { return m_pMiscData; }
  void SetMiscData(void* pData) { m_pMiscData = pData; }
  std::size_t GetValuesSize() const { return m_tValuesSize; }

  // Body at the file's position; may append names to the table.
  bool Save(KxDSFile* pFile, StringVector_t& rAttributes) const;
  // One body from the file's position into this empty record.
  bool Load(KxDSFile* pFile, const StringVector_t& rAttributes);
  bool Write(KxDSFile* pFile, unsigned char ucType, const std::string& rString, StringVector_t& rAttributes) const;
  bool Write(KxDSFile* pFile, const LDAPValue& rValue) const;
  bool Read(KxDSFile* pFile, unsigned char& ucType, unsigned char& ucBase64, std::string& rString,
            const StringVector_t& rAttributes);

  // Adds "NETBIOS\account" (NetBIOS name from the domain map by DN); empty
  // and nothing added without an account name.
  std::string SetNTLMIdentity(const StringMap_t& tNetBiosName);

  // LDIF text of the record's change into the storage's three files.
  bool SaveLDIF(KxDASLDIFStorage* pStorage) const;
  bool SaveLDIFAdd(KxFile* pFile) const;
  bool SaveLDIFDelete(KxFile* pFile) const;
  bool SaveLDIFModify(KxFile* pFile) const;
  bool SaveLDIFHeader(KxFile* pFile, const LDAPValue& rDN, const std::string& strChangeType) const;
  bool SaveLDIFModifyCheckThis(KxFile* pFile, const LDAPValue& rDN, StringSet_t& rPassed, bool& bFirst) const;
  bool SaveLDIFModifyCheckThat(KxFile* pFile, const LDAPValue& rDN, StringSet_t& rPassed, bool& bFirst) const;
  bool SaveValues(KxFile* pFile, const std::string& strAttribute, const ValueSet_t* pValues) const;

  // Line writers (also for the change files' header). SaveString writes
  // without flushing; each record's writer flushes once at its end.
  static bool SaveString(KxFile* pFile, const std::string& strString);
  // A plain value holding NUL, LF or CR is written as Base64 ("::").
  static bool SaveLDIFString(KxFile* pFile, const std::string& strAttribute, const std::string& strValue,
                             bool bBase64);
  static bool SaveEOMM(KxFile* pFile);
  static bool SaveEOR(KxFile* pFile);
  static bool Flush(KxFile* pFile);

 private:
  State m_tState = eNone;
  mutable std::size_t m_tValuesSize = 0;
  const KxDASContext* m_pContext = nullptr;
  void* m_pMiscData = nullptr;
  KxDSLDAPRecord* m_pExistingRecord = nullptr;
};

#endif
