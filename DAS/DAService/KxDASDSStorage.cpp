/*
 * Runs one snapshot cycle per directory server and record kind. Open reads the previous file into
 * m_tData; GetRecord looks up old copies there and marks them kept, AddRecord collects records in
 * m_tNewData, and Clean reports the old ones nobody asked for as deletions. Close then copies the
 * kept records across and moves the new file into place, while CloseOnError discards it. Item
 * states in the old index carry the outcome between steps, so Clean must follow the lookups. The
 * storage lock guards indexes and files; a second mutex guards the in-service counters Wait sleeps
 * on.
 */
#include "KxDASDSStorage.h"

#include <chrono>

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASEvent.h"
#include "KxUTF8String.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxFileSystem.h"
#include "KxThread.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;
typedef std::map<std::string, std::unique_ptr<KxDASDSStorage>> StorageMap_t;

const std::string cstrGroups = "_grp";
const std::string cstrBuffer = "_buffer";
const std::string cstrDASTmpDir = "tmp";
const std::string cstrDASFileExt = ".dat";
const std::string cstrDASFileTemp = ".dat.tmp";
const std::string cstrOpenExistingFile = "rb+";
// Truncates: AddRecord opens the temporary file this way, so leftovers of an earlier run vanish.
const std::string cstrCreateNewFile = "wb+";
const std::string cstrEmpty;

// Guards the storage map; each storage has its own mutex for its run.
KxMutex g_tMutex("");

StorageMap_t& Storages() {
  static StorageMap_t storages;
  return storages;
}

// Replacement for the process memory reading; while it is empty, CreateRecord asks m_tProcessInfo.
KxDASDSStorage::MemoryReading_t& Reading() {
  static KxDASDSStorage::MemoryReading_t reading;
  return reading;
}

}  // namespace

// ---- class-wide

KxDASDSStorage& KxDASDSStorage::GetStorage(KxDASConfig& rConfig, const std::string& strHostname,
                                           const std::string& strSuffix) {
  Guard lock(g_tMutex);
  const std::string key = strHostname + "-" + KxDASIniParams::GetLocalIP() + strSuffix;
  // operator[] makes a null slot for a new key, filled just below. rConfig matters only then:
  // later calls for the same key get the storage with its first configuration.
  std::unique_ptr<KxDASDSStorage>& slot = Storages()[key];
  if (!slot) slot.reset(new KxDASDSStorage(strHostname, strSuffix, rConfig));
  return *slot;
}

void KxDASDSStorage::Destroy() {
  Guard lock(g_tMutex);
  // Ends the life of every reference GetStorage returned.
  Storages().clear();
}

const std::string& KxDASDSStorage::GetGroupsSuffix() { return cstrGroups; }
const std::string& KxDASDSStorage::GetBufferSuffix() { return cstrBuffer; }

std::string KxDASDSStorage::GetFileMode(const std::string& strFilename) {
  return KxFileSystem::Exists(KxPath(strFilename)) ? cstrOpenExistingFile : cstrCreateNewFile;
}

void KxDASDSStorage::CreateStorageBaseName(const std::string& strName, const std::string& strSuffix,
                                           std::string& strResult) {
  strResult = strName + "-" + KxDASIniParams::GetLocalIP() + strSuffix;
  KxDSFile::NormalizeFileName(strResult);
}

void KxDASDSStorage::GetDataFileName(const std::string& strFolder, std::string& strResult,
                                     const std::string& strPrefix, const std::string& strBaseName,
                                     const std::string& strExtension) {
  // Plain joining: the folder must already end in its separator.
  strResult = strFolder + strPrefix + strBaseName + strExtension;
}

// Tied to the file format: ReadIndex refuses a bucket count above this result, so lowering a step
// would reject existing files. 100 items give 101 buckets, 101 give 1009, and 10007 give 100003.
std::uint32_t KxDASDSStorage::IndexBucketCount(std::uint32_t n) {
  if (n <= 100) return 101;
  if (n < 1009) return 1009;
  if (n <= 10006) return 10007;
  if (n < 100003) return 100003;
  return 500009;
}

std::size_t KxDASDSStorage::MemoryCap(unsigned short usMaxMemory) {
  if (usMaxMemory == 0) return 0;
  // Values from 1 to 99 are raised to 100 * 1024 = 102400 kilobytes; 250 gives 256000.
  if (usMaxMemory < 100) return 102400;
  return static_cast<std::size_t>(usMaxMemory) * 1024;
}

void KxDASDSStorage::SetMemoryReading(MemoryReading_t reading) { Reading() = std::move(reading); }

bool KxDASDSStorage::IsNew(const std::string& strFolder, const std::string& strServerName) {
  // The users and groups files decide; the buffer, kept in the temporary folder, does not count.
  for (const std::string* suffix : {&cstrEmpty, &cstrGroups}) {
    std::string base, file;
    CreateStorageBaseName(strServerName, *suffix, base);
    GetDataFileName(strFolder, file, cstrEmpty, base, cstrDASFileExt);
    if (KxFileSystem::Exists(KxPath(file))) return false;
  }
  return true;
}

bool KxDASDSStorage::Reset(const KxDASIniParams& rParams) {
  std::string folder = rParams.GetSnapshotDir();
  std::string temp = folder + cstrDASTmpDir;
  KxDASIniParams::NormalizePath(temp);
  auto fail = [](const std::string& f) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to access directory: " << f);
    DAS_EVENT(0x315C0013, makeWideString(f));
    return false;
  };
  // Both folders are checked before anything is deleted, so an unusable temporary folder leaves
  // the snapshots in place.
  if (!KxDSFile::CheckCreateFolder(folder)) return fail(folder);
  if (!KxDSFile::CheckCreateFolder(temp)) return fail(temp);
  if (!KxDSFile::DeleteAllFiles(folder)) return fail(folder);
  if (!KxDSFile::DeleteAllFiles(temp)) return fail(temp);
  return true;
}

// ---- storage

KxDASDSStorage::KxDASDSStorage(const std::string& strName, const std::string& strSuffix, KxDASConfig& rConfig)
    : m_tConfig(rConfig), m_strName(strName), m_strOriginalName(strName) {
  m_bGroups = strSuffix == cstrGroups;
  m_bBuffer = !m_bGroups && strSuffix == cstrBuffer;
  CreateStorageBaseName(strName, strSuffix, m_strBaseFileName);
  // Taken once, at construction, and left at 0 without a backup instance, so the backup has to
  // exist before the storages are created.
  if (KxDASDSBackup* backup = KxDASDSBackup::GetInstance()) m_tBackupKey = backup->GetNextKey();
}

KxDASDSStorage::~KxDASDSStorage() {
  Guard lock(m_tStorageMutex);
  // Only Close commits a run: an unfinished one keeps the previous snapshot.
  if (m_tData.IsOpen() || m_tNewData.IsOpen()) CloseOnErrorLocked();
}

std::string KxDASDSStorage::DataFileName() const {
  std::string file;
  // The buffer keeps even its data file in the temporary folder, and CloseOnErrorLocked deletes it
  // along with the run.
  GetDataFileName(m_bBuffer ? m_strTempFolder : m_strFolder, file, cstrEmpty, m_strBaseFileName, cstrDASFileExt);
  return file;
}

std::string KxDASDSStorage::TempFileName() const {
  std::string file;
  GetDataFileName(m_strTempFolder, file, cstrEmpty, m_strBaseFileName, cstrDASFileTemp);
  return file;
}

// Read again whenever Open starts a run, so changed ini values take effect with the next one.
void KxDASDSStorage::TakeSettings() {
  const KxDASIniParams& params = m_tConfig.GetIniParams();
  m_strFolder = params.GetSnapshotDir();
  m_strTempFolder = m_strFolder + cstrDASTmpDir;
  KxDASIniParams::NormalizePath(m_strTempFolder);
  m_ulMaxMemory = MemoryCap(params.GetMaxMemory());
}

bool KxDASDSStorage::Open() {
  Guard lock(m_tStorageMutex);
  if (m_tData.IsOpen()) return true;
  TakeSettings();
  for (const std::string* folder : {&m_strFolder, &m_strTempFolder}) {
    if (!KxDSFile::CheckCreateFolder(*folder)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access directory: " << *folder);
      return false;
    }
  }
  const std::string file = DataFileName();
  // Must be settled before m_tData.Open creates the file. Save later uses m_bNew to tell that
  // there is no old file to back up.
  const std::string mode = GetFileMode(file);
  m_bNew = mode == cstrCreateNewFile;
  if (!m_tData.Open(file, mode)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open DS data file: " << m_strBaseFileName);
    return false;
  }
  return true;
}

// Waits for memory to fall below the cap, then makes a record counted as in service. It takes up
// to eleven readings with 50 ms between them, about half a second in all, before giving up with
// null.
KxDSLDAPRecord* KxDASDSStorage::CreateRecord(const std::string& strServerName) {
  if (m_ulMaxMemory != 0) {
    auto read = [this] { return Reading() ? Reading()() : m_tProcessInfo.GetProcessMemUsage(); };
    std::size_t reading = read();
    std::size_t previous = 0;
    bool first = true;
    for (int count = 1; reading >= m_ulMaxMemory; ++count) {
      // A steady reading is logged once, not at every turn.
      if (first || reading != previous)
        DAS_LOG(KxDASLogger::eSeverityDebug,
                "Insufficient memory to continue. Max is " << m_ulMaxMemory << ". In use is " << reading);
      first = false;
      previous = reading;
      if (count == 11) {
        DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << " new LDAP record");
        DAS_EVENT(0x415C0001, makeWideString(std::string(" new LDAP record")));
        return nullptr;
      }
      KxThread::Sleep(50);
      reading = read();
    }
  }
  auto record = std::make_unique<KxDSLDAPRecord>(strServerName);
  {
    std::lock_guard<std::mutex> count(m_tCountMutex);
    ++m_ulRecordsInService;
    ++m_ulRecordsAdded;
    // From here Wait blocks until Release brings the count back to 0 or Close sets the flag.
    m_bEmptyPosted = false;
  }
  return record.release();
}

KxDSLDAPRecord* KxDASDSStorage::CreateNewRecord(const std::string& strServerName) {
  Guard lock(m_tStorageMutex);
  return CreateRecord(strServerName);
}

// Frees the record before counting it out, so a Wait woken by the count finds it gone. The index
// is not touched: a caller whose record is attached to an item must detach it first.
void KxDASDSStorage::Release(KxDSLDAPRecord* pRecord) {
  std::unique_ptr<KxDSLDAPRecord> owned(pRecord);
  owned.reset();
  std::lock_guard<std::mutex> count(m_tCountMutex);
  ++m_ulRecordsDeleted;
  if (m_ulRecordsInService > 0 && --m_ulRecordsInService == 0) {
    m_bEmptyPosted = true;
    m_tEmptyEvent.notify_all();
  }
}

KxDSLDAPRecord* KxDASDSStorage::LoadCopy(DSData& tData, KxDASLDAPHashTable::Offset_t tOffset) {
  KxDSLDAPRecord* record = CreateRecord(std::string());
  if (!record) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to create a LDAP record");
    return nullptr;
  }
  if (!tData.LoadRecord(tOffset, record)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to load a LDAP record");
    Release(record);
    return nullptr;
  }
  return record;
}

// The first lookup moves an item from eDelete to eKeep and attaches the loaded copy. A second
// lookup of the same ID finds the state changed and returns null with bRepeated. Null without
// bRepeated also covers a closed file and a failed load.
KxDSLDAPRecord* KxDASDSStorage::GetRecord(const std::string& strID, bool& bRepeated) {
  Guard lock(m_tStorageMutex);
  bRepeated = false;
  if (!m_tData.IsOpen()) {
    DAS_LOG(KxDASLogger::eSeverityError, "File is not open");
    return nullptr;
  }
  const KxDASLDAPHashTable::HashCode_t hash = StringHash(strID);
  KxDASLDAPHashTable::HashBucket_t* bucket = m_tData.GetBucket(hash, false);
  if (!bucket) return nullptr;
  for (KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
    if (item.m_tHash != hash) continue;
    KxDSLDAPRecord* record = item.m_pData;
    if (!record && !(record = LoadCopy(m_tData, item.m_tOffset))) return nullptr;
    // Different IDs can share a hash, so the stored key decides.
    const std::string& key = m_bUseDN ? record->GetDN() : record->GetGUID();
    if (key != strID) {
      // Frees only what this call loaded; an attached record is in another caller's hands.
      if (!item.m_pData) Release(record);
      continue;
    }
    // One stored record goes to one fresh record: a repeat gets nothing.
    if (item.m_pData || item.m_tState != KxDASLDAPHashTable::eDelete) {
      if (!item.m_pData) Release(record);
      bRepeated = true;
      return nullptr;
    }
    item.m_tState = KxDASLDAPHashTable::eKeep;
    item.m_pData = record;
    // DestroyRecord finds the item through this pointer. It stays valid because new records go to
    // m_tNewData, so the buckets of m_tData do not grow during a run.
    record->SetMiscData(&item);
    return record;
  }
  return nullptr;
}

bool KxDASDSStorage::SetUseDN(bool bUseDN) {
  Guard lock(m_tStorageMutex);
  // The switch to DN is one-way: going from true back to false is refused. Lookup and AddRecord
  // must hash by the same key.
  if (!m_bUseDN || bUseDN) {
    m_bUseDN = bUseDN;
    return true;
  }
  return false;
}

bool KxDASDSStorage::AddRecord(const KxDSLDAPRecord& rRecord, bool bLock) {
  std::unique_lock<KxMutex> lock(m_tStorageMutex, std::defer_lock);
  // Save passes false because it runs with the storage lock already held.
  if (bLock) lock.lock();
  // The temporary file appears with the first record; a run without records leaves none, which
  // Save handles through noTemp.
  if (!m_tNewData.IsOpen() && !m_tNewData.Open(TempFileName(), cstrCreateNewFile)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open temp file");
    return false;
  }
  m_bModified = true;
  return m_tNewData.AddRecord(StringHash(m_bUseDN ? rRecord.GetDN() : rRecord.GetGUID()), rRecord);
}

// With bDelete the old copy becomes eDeleted and Save leaves it out; otherwise it remains eKeep
// and is carried over. Both links between record and item are cut before the record is freed.
// Without bAccounting the in-service count stays as it is.
void KxDASDSStorage::DestroyRecord(KxDSLDAPRecord* pRecord, bool bDelete, bool bAccounting) {
  if (!pRecord) return;
  Guard lock(m_tStorageMutex);
  if (auto* item = static_cast<KxDASLDAPHashTable::HashBucketItem*>(pRecord->GetMiscData())) {
    if (bDelete) {
      item->m_tState = KxDASLDAPHashTable::eDeleted;
      m_bModified = true;
    }
    item->m_pData = nullptr;
    pRecord->SetMiscData(nullptr);
  }
  if (bAccounting) {
    Release(pRecord);
  } else {
    std::unique_ptr<KxDSLDAPRecord> owned(pRecord);
  }
}

std::uint32_t KxDASDSStorage::GetRecordsInService() const {
  std::lock_guard<std::mutex> count(m_tCountMutex);
  return m_ulRecordsInService;
}

void KxDASDSStorage::Wait() {
  std::unique_lock<std::mutex> count(m_tCountMutex);
  // Waits on the flag, not on the count, so Close can wake it while records are still out.
  m_tEmptyEvent.wait(count, [this] { return m_bEmptyPosted; });
}

bool KxDASDSStorage::Wait(const std::function<bool()>& running) {
  std::unique_lock<std::mutex> count(m_tCountMutex);
  for (;;) {
    if (m_tEmptyEvent.wait_for(count, std::chrono::seconds(1), [this] { return m_bEmptyPosted; })) return true;
    // The callback runs without the count mutex, so it may itself call GetRecordsInService.
    count.unlock();
    const bool goOn = running();
    count.lock();
    // The last record may have come back during the callback, and that still counts as success.
    if (!goOn) return m_bEmptyPosted;
  }
}

// Reports the items still in eDelete, those no GetRecord call matched. The loaded copy is not
// attached to its item, so the receiver's DestroyRecord only frees and counts it.
bool KxDASDSStorage::Clean(KxDASDSCallback& rCallback, const std::function<bool()>& running) {
  bool reported = false;
  for (KxDASLDAPHashTable::HashCode_t b = 0;; ++b) {
    KxDSLDAPRecord* record = nullptr;
    std::size_t index = 0;
    // Items are walked by position: the lock is released around Notify.
    for (;;) {
      {
        Guard lock(m_tStorageMutex);
        // Checked again at every pass, since a Close during Notify shrinks the table to one
        // bucket.
        if (b >= m_tData.GetBucketCount()) goto done;
        KxDASLDAPHashTable::HashBucket_t* bucket = m_tData.Table().BucketAt(b);
        while (bucket && index < bucket->size() && (*bucket)[index].m_tState != KxDASLDAPHashTable::eDelete) ++index;
        if (!bucket || index >= bucket->size()) break;
        record = LoadCopy(m_tData, (*bucket)[index].m_tOffset);
        if (!record) return false;
        // Steps past the item now: its state stays eDelete, so the scan would otherwise find it
        // again.
        ++index;
        DAS_LOG(KxDASLogger::eSeverityDebug, "Deleted record " << record->GetDN());
        record->SetLDIFState(KxDSLDAPRecord::eDelete, nullptr);
      }
      if (!rCallback.Notify(record)) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to process LDAP record");
        // The callback did not take it over.
        Guard lock(m_tStorageMutex);
        Release(record);
        return false;
      }
      Guard lock(m_tStorageMutex);
      // Without this, a run with nothing but deletions would close unsaved and keep the deleted
      // records.
      m_bModified = true;
      reported = true;
    }
  }
done:
  if (reported) {
    // Receivers give the reported records back through DestroyRecord with accounting. The wait
    // covers every record in service, and the storage lock is free meanwhile.
    if (running) return Wait(running);
    Wait();
  }
  return true;
}

bool KxDASDSStorage::Process(KxDASDSCallback& rCallback) {
  Guard lock(m_tStorageMutex);
  // The old index comes first, then the new one. Item states are neither checked nor changed, and
  // the lock is held across each Notify.
  for (DSData* data : {&m_tData, &m_tNewData}) {
    for (KxDASLDAPHashTable::HashCode_t b = 0; b < data->GetBucketCount(); ++b) {
      KxDASLDAPHashTable::HashBucket_t* bucket = data->Table().BucketAt(b);
      if (!bucket) continue;
      for (KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
        KxDSLDAPRecord* record = LoadCopy(*data, item.m_tOffset);
        if (!record) return false;
        if (!rCallback.Notify(record)) {
          DAS_LOG(KxDASLogger::eSeverityError, "Failed to process LDAP record");
          Release(record);
          return false;
        }
      }
    }
  }
  return true;
}

void KxDASDSStorage::ReleaseAttached() {
  for (KxDASLDAPHashTable::HashCode_t b = 0; b < m_tData.GetBucketCount(); ++b) {
    KxDASLDAPHashTable::HashBucket_t* bucket = m_tData.Table().BucketAt(b);
    if (!bucket) continue;
    for (KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
      if (!item.m_pData) continue;
      KxDSLDAPRecord* record = item.m_pData;
      // Cleared first, because closing the table frees whatever is still attached.
      item.m_pData = nullptr;
      record->SetMiscData(nullptr);
      Release(record);
    }
  }
}

void KxDASDSStorage::CloseBoth() {
  // Must come before the Close calls, which drop the items that lead to these records.
  ReleaseAttached();
  m_tData.Close();
  m_tNewData.Close();
}

bool KxDASDSStorage::Save() {
  const std::string file = DataFileName();
  const std::string temp = TempFileName();
  // A shut-down run keeps the previous snapshot and the backup as they are.
  if (m_bShutdown) return CloseOnErrorLocked();
  for (KxDASLDAPHashTable::HashCode_t b = 0; b < m_tData.GetBucketCount(); ++b) {
    KxDASLDAPHashTable::HashBucket_t* bucket = m_tData.Table().BucketAt(b);
    if (!bucket) continue;
    for (KxDASLDAPHashTable::HashBucketItem& item : *bucket) {
      // Items in eDelete were not met in this run and eDeleted ones were given up; neither goes
      // into the new file.
      if (item.m_tState != KxDASLDAPHashTable::eKeep) continue;
      KxDSLDAPRecord* record = item.m_pData;
      if (!record && !(record = LoadCopy(m_tData, item.m_tOffset))) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to obtain LDAP record");
        return false;
      }
      if (item.m_pData) {
        // The record is freed below even if a caller still holds it, so pointers from GetRecord
        // end here.
        item.m_pData = nullptr;
        record->SetMiscData(nullptr);
      }
      const bool added = AddRecord(*record, false);
      Release(record);
      if (!added) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to add LDAP record");
        return false;
      }
    }
  }
  if (!m_tNewData.Save()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to save new DS file");
    CloseBoth();
    return false;
  }
  // Both files are closed before the backup and the shift move them.
  CloseBoth();
  if (m_tConfig.GetIniParams().GetBackupJobLevel() != KxDASIniParams::BJDisabled) {
    KxDASDSBackup* backup = KxDASDSBackup::GetInstance();
    // The old file has to reach the backup before ShiftFiles puts the new one in its place, and a
    // failed backup stops the shift. A new storage has no old file and passes an empty name.
    if (!backup || !backup->BackupSnapshot(m_tBackupKey, m_bNew ? std::string() : file)) return false;
  }
  bool noTemp = false;
  if (!KxDSFile::ShiftFiles(temp, file, noTemp)) return false;
  // Nothing was kept or added, so there is no temporary file. Opening an empty DSData on a new
  // file writes a bare 24-byte header, which gives the next run a file to open.
  if (noTemp) {
    DSData empty;
    if (!empty.Open(file, GetFileMode(file)))
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to create new storage file " << file);
    m_bNew = false;
  }
  return true;
}

void KxDASDSStorage::Close() {
  Guard lock(m_tStorageMutex);
  if (m_tData.IsOpen() || m_tNewData.IsOpen()) {
    // An unmodified run leaves the previous file as it is and makes no backup entry.
    if (m_bModified)
      Save();
    else
      CloseBoth();
  }
  m_bModified = false;
  std::lock_guard<std::mutex> count(m_tCountMutex);
  // Set even with records still in service, so that no Wait outlasts the run.
  m_bEmptyPosted = true;
  m_tEmptyEvent.notify_all();
}

bool KxDASDSStorage::CloseOnErrorLocked() {
  CloseBoth();
  bool ok = KxDSFile::RemoveFile(TempFileName());
  // The temporary folder name is empty until the first Open, and the path would then be relative
  // to the working directory.
  if (m_bBuffer && !m_strTempFolder.empty()) ok = KxDSFile::RemoveFile(DataFileName()) && ok;
  return ok;
}

bool KxDASDSStorage::CloseOnError() {
  Guard lock(m_tStorageMutex);
  return CloseOnErrorLocked();
}

void KxDASDSStorage::Shutdown() {
  Guard lock(m_tStorageMutex);
  // Only noted here; Save acts on it at Close. A later Open does not reset it.
  m_bShutdown = true;
}
