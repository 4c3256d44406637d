#ifndef KXDASDSSTORAGE_H
#define KXDASDSSTORAGE_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KxDASLDAPHashTable.h"
#include "KxDASTypes.h"
#include "KxDSFile.h"
#include "KxDSLDAPRecord.h"
#include "KxMutex.h"
#include "KxProcessInfo.h"

class KxDASConfig;
class KxDASIniParams;

// What a storage hands its records to (Clean, Process): true takes the
// record over, false asks the storage to stop.
class KxDASDSCallback {
 public:
  virtual ~KxDASDSCallback() = default;
  virtual bool Notify(KxDSLDAPRecord* record) = 0;
};

// The snapshot of one directory server and record kind (users, groups
// "_grp", the duplicate e-mail buffer "_buffer"). During a run it hands out
// every record (counted in service, under a memory cap), finds the previous
// copy of a record by GUID or DN, collects the new snapshot, reports the
// records not seen as deletions, and at Close replaces the previous snapshot
// by the new one, the old file going to the snapshot backup. Close is the
// only commit point: a storage destroyed or shut down before keeps its
// previous snapshot.
//
// Every member takes the storage lock, except CloseOnError, Wait and the
// accessors; Clean releases it around each Notify. Storages live in a
// process-wide map until Destroy.
class KxDASDSStorage {
 public:
  // One snapshot file: 24-byte header, record bodies, index, name table.
  // No lock (the storage serialises).
  class DSData {
   public:
    DSData() = default;
    ~DSData();
    DSData(const DSData&) = delete;
    DSData& operator=(const DSData&) = delete;

    // Reads header, index and names of an existing file (a file shorter
    // than the header starts empty). A damaged file fails and stays closed.
    bool Open(const std::string& strFilename, const std::string& strMode);
    // Frees the file, the index (with attached records) and the names.
    bool Close();
    // Appends index and names and rewrites the header.
    bool Save();
    bool AddRecord(KxDASLDAPHashTable::HashCode_t tHash, const KxDSLDAPRecord& rRecord);
    bool LoadRecord(KxDASLDAPHashTable::Offset_t tOffset, KxDSLDAPRecord* pRecord);
    bool IsOpen() const { return m_pDataFile != nullptr; }
    KxDASLDAPHashTable::HashBucket_t* GetBucket(KxDASLDAPHashTable::HashCode_t tHash, bool bCreate) {
      return m_tTable.GetBucket(tHash, bCreate);
    }
    KxDASLDAPHashTable& Table() { return m_tTable; }
    KxDASLDAPHashTable::HashCode_t GetBucketCount() const { return m_tTable.GetBucketCount(); }
    const StringVector_t& Attributes() const { return m_tAttrs; }

    // Header fields in file order.
    std::uint32_t m_tVersion = 1, m_tItemCount = 0, m_tIndexOffset = 0, m_tIndexBucketCount = 1,
                  m_tAttributesOffset = 0, m_tAttributesCount = 0;

   private:
    bool ReadHeader();
    bool ReadIndex(ssize_t fileSize);
    bool ReadIndexItem(KxDASLDAPHashTable::HashCode_t& tHash, KxDASLDAPHashTable::Offset_t& tOffset);
    bool ReadAttributes();
    bool WriteHeader();
    bool WriteIndex();
    bool WriteIndexItem(KxDASLDAPHashTable::HashCode_t tHash, KxDASLDAPHashTable::Offset_t tOffset);
    bool WriteAttributes();
    ssize_t FileSize();

    KxDASLDAPHashTable m_tTable;
    StringVector_t m_tAttrs;
    std::unique_ptr<KxDSFile> m_pDataFile;
  };

  // Resident kilobytes of the process (tests replace it).
  typedef std::function<std::size_t()> MemoryReading_t;

  static KxDASDSStorage& GetStorage(KxDASConfig& rConfig, const std::string& strHostname,
                                    const std::string& strSuffix);
  // Destroys every storage; one whose run was not closed discards its new
  // snapshot.
  static void Destroy();
  // Empties the snapshot folder and its temporary folder (files only).
  static bool Reset(const KxDASIniParams& rParams);
  static bool IsNew(const std::string& strFolder, const std::string& strServerName);
  static const std::string& GetGroupsSuffix();
  static const std::string& GetBufferSuffix();
  static std::string GetFileMode(const std::string& strFilename);
  static void CreateStorageBaseName(const std::string& strName, const std::string& strSuffix,
                                    std::string& strResult);
  static void GetDataFileName(const std::string& strFolder, std::string& strResult, const std::string& strPrefix,
                              const std::string& strBaseName, const std::string& strExtension);
  // Index bucket count a writer records for `n` items.
  static std::uint32_t IndexBucketCount(std::uint32_t n);
  // Memory cap in kilobytes for the ini value MaxMemory (0: none).
  static std::size_t MemoryCap(unsigned short usMaxMemory);
  static void SetMemoryReading(MemoryReading_t reading);

  virtual ~KxDASDSStorage();
  KxDASDSStorage(const KxDASDSStorage&) = delete;
  KxDASDSStorage& operator=(const KxDASDSStorage&) = delete;

  bool Open();
  // Null when memory stayed at or above the cap.
  KxDSLDAPRecord* CreateNewRecord(const std::string& strServerName);
  // The previous copy keyed `strID`, attached and in service; null when
  // there is none, or (with `bRepeated`) when this run already met it.
  KxDSLDAPRecord* GetRecord(const std::string& strID, bool& bRepeated);
  bool AddRecord(const KxDSLDAPRecord& rRecord, bool bLock);
  void DestroyRecord(KxDSLDAPRecord* pRecord, bool bDelete, bool bAccounting);
  // Until nothing is in service (or the storage closes).
  void Wait();
  // The same, in slices of at most a second; false as soon as `running`
  // says false.
  bool Wait(const std::function<bool()>& running);
  bool Clean(KxDASDSCallback& rCallback, const std::function<bool()>& running = {});
  bool Process(KxDASDSCallback& rCallback);
  void Close();
  bool CloseOnError();
  void Shutdown();
  bool SetUseDN(bool bUseDN);

  KxDASConfig& GetConfig() const { return m_tConfig; }
  const std::string& GetName() const { return m_strName; }
  const std::string& GetOriginalName() const { return m_strOriginalName; }
  const std::string& GetBaseFileName() const { return m_strBaseFileName; }
  const std::string& GetFolder() const { return m_strFolder; }
  const std::string& GetTempFolder() const { return m_strTempFolder; }
  bool IsGroups() const { return m_bGroups; }
  bool IsNew() const { return m_bNew; }
  std::size_t GetBackupKey() const { return m_tBackupKey; }
  std::uint32_t GetRecordsInService() const;
  std::size_t GetMaxMemory() const { return m_ulMaxMemory; }

 private:
  KxDASDSStorage(const std::string& strName, const std::string& strSuffix, KxDASConfig& rConfig);

  void TakeSettings();
  KxDSLDAPRecord* CreateRecord(const std::string& strServerName);
  KxDSLDAPRecord* LoadCopy(DSData& tData, KxDASLDAPHashTable::Offset_t tOffset);
  void Release(KxDSLDAPRecord* pRecord);
  // Frees, with accounting, the records still attached to the previous index.
  void ReleaseAttached();
  void CloseBoth();
  bool Save();
  bool CloseOnErrorLocked();
  std::string DataFileName() const;
  std::string TempFileName() const;

  KxDASConfig& m_tConfig;
  std::string m_strName, m_strBaseFileName, m_strOriginalName;
  std::string m_strFolder, m_strTempFolder;
  bool m_bGroups = false;
  DSData m_tData;
  DSData m_tNewData;
  KxMutex m_tStorageMutex{""};
  mutable std::mutex m_tCountMutex;
  std::condition_variable m_tEmptyEvent;
  bool m_bEmptyPosted = true;
  std::uint32_t m_ulRecordsInService = 0, m_ulRecordsAdded = 0, m_ulRecordsDeleted = 0;
  bool m_bModified = false;
  bool m_bShutdown = false;
  KxProcessInfo m_tProcessInfo{1};
  std::size_t m_ulMaxMemory = 0;
  bool m_bUseDN = false;
  bool m_bNew = false;
  bool m_bBuffer = false;
  std::size_t m_tBackupKey = 0;
};

#endif
