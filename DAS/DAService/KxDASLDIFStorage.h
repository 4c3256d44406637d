#ifndef KXDASLDIFSTORAGE_H
#define KXDASLDIFSTORAGE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "KxFile.h"
#include "KxMutex.h"

class KxDASConfig;
class KxDASDSStorage;
class KxDASIniParams;
class KxDSLDAPRecord;

// The LDIF change file of one snapshot storage and run: deletions, additions
// and modifications go to three files side by side, joined at the last
// Close into one change file (header record, deletes, adds, modifies) in
// the diff folder, or its post folder for a new snapshot. Every stored
// record is handed back to the snapshot storage. One mutex per storage
// serialises Open, Store, Close and Shutdown (taken before the snapshot
// storage's lock). Storages live in a process-wide map until Destroy.
class KxDASLDIFStorage {
 public:
  // Appends `src` to `dst` (tests replace it); may throw.
  typedef std::function<bool(const std::string& dst, const std::string& src)> Join_t;

  static KxDASLDIFStorage& GetStorage(KxDASDSStorage& rStorage);
  static void Destroy();
  // Empties the diff folder and its post folder (files only).
  static bool Reset(const KxDASIniParams& rParams);
  static std::string GetPostFolder(std::string& strFolder);
  static const std::string& GetDASPrefix();
  static const std::string& GetLDIFExt();
  static const std::string& GetDSType(unsigned short usType);
  static void SetJoin(Join_t join);

  virtual ~KxDASLDIFStorage();
  KxDASLDIFStorage(const KxDASLDIFStorage&) = delete;
  KxDASLDIFStorage& operator=(const KxDASLDIFStorage&) = delete;

  bool Open();
  // Writes the record's change and hands it back to the snapshot storage.
  bool Store(KxDSLDAPRecord* pRecord);
  void Close();
  void Shutdown();
  bool IsOpen();
  std::uint32_t GetRecordsAdded();
  std::uint32_t GetRecordsDeleted();
  std::uint32_t GetRecordsModified();
  KxFile* GetFileAdd() const { return m_pFileAdd.get(); }
  KxFile* GetFileModify() const { return m_pFileModify.get(); }
  KxFile* GetFileDelete() const { return m_pFileDelete.get(); }

 private:
  explicit KxDASLDIFStorage(KxDASDSStorage& rStorage);

  bool DoOpen();
  bool DoOpenFile(const std::string& strFilename, std::unique_ptr<KxFile>& rFile);
  bool DoSaveHeader(KxFile* pFile, KxDASConfig& tConfig);
  void DoCloseFile(std::string& strFilename, std::unique_ptr<KxFile>& rFile, const std::string* pstrCopyTo);
  void DiscardFiles();

  bool m_bShutdown = false;
  bool m_bOpen = false;
  KxMutex m_tMutex{""};
  KxDASDSStorage& m_tStorage;
  std::unique_ptr<KxFile> m_pFileAdd, m_pFileModify, m_pFileDelete;
  std::uint32_t m_ulAttachCount = 0;
  std::uint32_t m_ulRecordsAdded = 0, m_ulRecordsDeleted = 0, m_ulRecordsModified = 0;
  std::string m_strFilenameAdd, m_strFilenameModify, m_strFilenameDelete;
};

#endif
