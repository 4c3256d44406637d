/*
 * Writes the changes of a directory storage to LDIF files and updates that storage record by
 * record as they are written. There is one writer per storage base file name; its users share it
 * through an attach count, pairing each Open with a Close. The first Store creates three files,
 * for deletes, adds and modifications, and the last Close joins the second and third onto the
 * first. After a failed run or a shutdown the output is removed instead. A global mutex guards the
 * table of writers, and each writer's own mutex guards its files, counters and flags.
 */
#include "KxDASLDIFStorage.h"

#include <mutex>

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASEvent.h"
#include "KxUTF8String.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDSFile.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxLdapConfig.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;
typedef std::map<std::string, std::unique_ptr<KxDASLDIFStorage>> StorageMap_t;

const std::string cstrDASPrefix = "DAS-";
const std::string cstrLDIFileExt = ".ldif";
const std::string cstrADType = "Active Directory";
const std::string cstrSunType = "Sun Java System Directory Server";
const std::string cstrNovellType = "Novell eDirectory";
const std::string cstrCNEq = "cn=";
const std::string cstrCommaSpaceIPEq = ", host=";
const std::string cstrObjectClass = "objectClass";
const std::string cstrDirectory = "Directory";
const std::string cstrEOL = "\n";

KxMutex g_tMutex("");

// Has no lock of its own: callers hold g_tMutex while they use the map.
StorageMap_t& Storages() {
  static StorageMap_t storages;
  return storages;
}

// Empty until SetJoin supplies a function; DoCloseFile then falls back on a plain file copy.
KxDASLDIFStorage::Join_t& TheJoin() {
  static KxDASLDIFStorage::Join_t join;
  return join;
}

// The trailing separator matters, because DoOpen appends file names directly to the result.
std::string DiffFolder(const KxDASIniParams& params) {
  std::string folder = params.GetDiffDir();
  return KxDSFile::AddBackslash(folder);
}

bool CreateFolder(const std::string& folder) {
  if (KxDSFile::CheckCreateFolder(folder)) return true;
  DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to access directory: " << folder);
  DAS_EVENT(0x315C0013, makeWideString(folder));
  return false;
}

}  // namespace

KxDASLDIFStorage& KxDASLDIFStorage::GetStorage(KxDASDSStorage& rStorage) {
  Guard lock(g_tMutex);
  // The lookup inserts an empty slot for a new name, and filling it under the same lock keeps two
  // threads from creating two writers for one name. A later storage with the same base name gets
  // the writer bound to the first. The returned reference is valid until Destroy.
  std::unique_ptr<KxDASLDIFStorage>& slot = Storages()[rStorage.GetBaseFileName()];
  if (!slot) slot.reset(new KxDASLDIFStorage(rStorage));
  return *slot;
}

// Destructors run here with g_tMutex held and take the writers' own mutexes. Code that holds a
// writer's mutex must therefore not call GetStorage or Destroy, or the two could deadlock.
void KxDASLDIFStorage::Destroy() {
  Guard lock(g_tMutex);
  Storages().clear();
}

// The first pass handles the diff folder, the second its post subfolder, for example d/ and then
// d/post/. The parent has to exist before the child can be created.
bool KxDASLDIFStorage::Reset(const KxDASIniParams& rParams) {
  std::string folder = DiffFolder(rParams);
  for (int i = 0; i < 2; ++i) {
    if (!CreateFolder(folder)) return false;
    if (!KxDSFile::DeleteAllFiles(folder)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to delete files from directory: " << folder);
      return false;
    }
    GetPostFolder(folder);
  }
  return true;
}

// Changes its argument as well as returning it; the callers in this file rely on the changed
// argument and ignore the result.
std::string KxDASLDIFStorage::GetPostFolder(std::string& strFolder) {
  KxDSFile::AddBackslash(strFolder);
  strFolder += "post/";
  return strFolder;
}

const std::string& KxDASLDIFStorage::GetDASPrefix() { return cstrDASPrefix; }
const std::string& KxDASLDIFStorage::GetLDIFExt() { return cstrLDIFileExt; }

const std::string& KxDASLDIFStorage::GetDSType(unsigned short usType) {
  if (usType == KxLdapConfig::LDAP_SUN_TYPE) return cstrSunType;
  if (usType == KxLdapConfig::LDAP_NDS_TYPE) return cstrNovellType;
  // Any type other than the two above, including an unknown one, is reported as Active Directory.
  return cstrADType;
}

void KxDASLDIFStorage::SetJoin(Join_t join) { TheJoin() = std::move(join); }

KxDASLDIFStorage::KxDASLDIFStorage(KxDASDSStorage& rStorage) : m_tStorage(rStorage) {}

KxDASLDIFStorage::~KxDASLDIFStorage() {
  if (IsOpen()) Close();
}

// Registers a user and touches no file. The files are created by the first Store, so a run without
// changes leaves no LDIF behind.
bool KxDASLDIFStorage::Open() {
  Guard lock(m_tMutex);
  ++m_ulAttachCount;
  m_bOpen = true;
  return true;
}

bool KxDASLDIFStorage::IsOpen() {
  Guard lock(m_tMutex);
  return m_bOpen;
}

// The counters go back to 0 in the last Close, so read them before closing.
std::uint32_t KxDASLDIFStorage::GetRecordsAdded() {
  Guard lock(m_tMutex);
  return m_ulRecordsAdded;
}

std::uint32_t KxDASLDIFStorage::GetRecordsDeleted() {
  Guard lock(m_tMutex);
  return m_ulRecordsDeleted;
}

std::uint32_t KxDASLDIFStorage::GetRecordsModified() {
  Guard lock(m_tMutex);
  return m_ulRecordsModified;
}

bool KxDASLDIFStorage::DoOpenFile(const std::string& strFilename, std::unique_ptr<KxFile>& rFile) {
  // After a failed open the pointer still holds a file object. DoOpen must discard it, since Store
  // takes three non-null pointers to mean that the set is open.
  rFile = std::make_unique<KxFile>();
  try {
    rFile->Open(KxPath(strFilename), "wb+");
  } catch (const KxException& e) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to open LDIF file " << strFilename << ". Exception " << e.what());
    return false;
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Opening file " << strFilename);
  return true;
}

bool KxDASLDIFStorage::DoSaveHeader(KxFile* pFile, KxDASConfig& tConfig) {
  const std::string& type = GetDSType(tConfig.getLdapConfig().getType());
  // Builds a DN such as "cn=Active Directory, host=" followed by the storage's original name. The
  // final line break leaves the blank line that ends an LDIF record.
  const bool ok = KxDSLDAPRecord::SaveLDIFString(pFile, KxLDAPRecord::GetDNAttribute(),
                                                 cstrCNEq + type + cstrCommaSpaceIPEq + m_tStorage.GetOriginalName(),
                                                 false) &&
                  KxDSLDAPRecord::SaveLDIFString(pFile, cstrObjectClass, cstrDirectory, false) &&
                  KxDSLDAPRecord::SaveLDIFString(pFile, KxLDAPRecord::GetCNLDIFAttribute(), type, false) &&
                  KxDSLDAPRecord::SaveString(pFile, cstrEOL) && KxDSLDAPRecord::Flush(pFile);
  if (!ok) DAS_LOG(KxDASLogger::eSeverityError, "Failed to save LDIF file header");
  return ok;
}

void KxDASLDIFStorage::DiscardFiles() {
  for (auto [name, file] : {std::pair{&m_strFilenameDelete, &m_pFileDelete}, std::pair{&m_strFilenameAdd, &m_pFileAdd},
                            std::pair{&m_strFilenameModify, &m_pFileModify}}) {
    // The file is closed before it is removed, as some platforms refuse to delete an open file.
    // Clearing the name afterwards makes a later Close pass over it.
    file->reset();
    if (!name->empty()) KxDSFile::RemoveFile(*name);
    name->clear();
  }
}

bool KxDASLDIFStorage::DoOpen() {
  std::string folder = DiffFolder(m_tStorage.GetConfig().GetIniParams());
  if (!CreateFolder(folder)) return false;
  // A new storage writes to the post subfolder, so both levels have to exist.
  if (m_tStorage.IsNew()) {
    GetPostFolder(folder);
    if (!CreateFolder(folder)) return false;
  }
  std::string suffix = KxDASIniParams::GetLocalIP();
  KxDSFile::NormalizeFileName(suffix);
  if (m_tStorage.IsGroups()) suffix += KxDASDSStorage::GetGroupsSuffix();
  suffix += cstrLDIFileExt;
  std::string name;
  // Uniqueness is checked for the main name; the add and modify files derive theirs from it by
  // suffix.
  if (!KxDSFile::GetUniqueFileName(cstrDASPrefix, suffix, folder, nullptr, name)) return false;
  if (KxDASDSBackup* backup = KxDASDSBackup::GetInstance()) backup->BackupLDIF(m_tStorage.GetBackupKey(), name);
  m_strFilenameDelete = folder + name;
  m_strFilenameAdd = m_strFilenameDelete + "_add";
  m_strFilenameModify = m_strFilenameDelete + "_mod";
  // A partly made set is taken away again: Store then fails cleanly.
  if (!DoOpenFile(m_strFilenameDelete, m_pFileDelete) || !DoOpenFile(m_strFilenameAdd, m_pFileAdd) ||
      !DoOpenFile(m_strFilenameModify, m_pFileModify) ||
      !DoSaveHeader(m_pFileDelete.get(), m_tStorage.GetConfig())) {
    DiscardFiles();
    return false;
  }
  return true;
}

// Writes the record to the LDIF files first and then applies it to the storage. After a true
// result the record has been handed to DestroyRecord, so the caller must not use it again.
bool KxDASLDIFStorage::Store(KxDSLDAPRecord* pRecord) {
  Guard lock(m_tMutex);
  if (!m_pFileAdd || !m_pFileModify || !m_pFileDelete) {
    if (!DoOpen()) {
      DAS_LOG(KxDASLogger::eSeverityError,
              "Failed to open LDIF files in " << DiffFolder(m_tStorage.GetConfig().GetIniParams()));
      return false;
    }
  }
  if (!pRecord->SaveLDIF(this)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to save LDIF record");
    return false;
  }
  const KxDSLDAPRecord::State state = pRecord->GetLDIFState();
  KxDSLDAPRecord* previous = pRecord->GetExistingRecord();
  // A delete with an existing record is a replacement. The same GUID means that the entry changed
  // and counts as one modification; a different GUID means that another object took its place and
  // counts as one delete and one add. The GUIDs must be compared before the previous record is
  // destroyed.
  if (state == KxDSLDAPRecord::eDelete && previous) {
    if (previous->GUID() == pRecord->GUID()) {
      ++m_ulRecordsModified;
    } else {
      ++m_ulRecordsDeleted;
      ++m_ulRecordsAdded;
    }
    m_tStorage.DestroyRecord(previous, true, true);
    if (!m_tStorage.AddRecord(*pRecord, true)) DAS_LOG(KxDASLogger::eSeverityError, "Failed to add LDAP record");
    m_tStorage.DestroyRecord(pRecord, true, true);
    return true;
  }
  if (state == KxDSLDAPRecord::eDelete) {
    ++m_ulRecordsDeleted;
    m_tStorage.DestroyRecord(pRecord, true, true);
    return true;
  }
  if (state == KxDSLDAPRecord::eAdd) {
    if (!m_tStorage.AddRecord(*pRecord, true)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to add LDAP record");
      return false;
    }
    ++m_ulRecordsAdded;
    m_tStorage.DestroyRecord(pRecord, true, true);
    return true;
  }
  DAS_LOG(KxDASLogger::eSeverityCritical, "Invalid LDAP record state " << static_cast<std::uint32_t>(state));
  return false;
}

void KxDASLDIFStorage::DoCloseFile(std::string& strFilename, std::unique_ptr<KxFile>& rFile,
                                   const std::string* pstrCopyTo) {
  if (!strFilename.empty()) DAS_LOG(KxDASLogger::eSeverityDebug, "Closing file " << strFilename);
  // Closing comes first so that buffered data is on disk before the file is joined or removed.
  rFile.reset();
  const bool exists = !strFilename.empty() && KxFileSystem::Exists(KxPath(strFilename));
  if (m_bShutdown) {
    if (exists && !KxDSFile::RemoveFile(strFilename))
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to delete LDIF file " << strFilename);
  } else if (pstrCopyTo && exists) {
    bool joined = false;
    // Close also runs from the destructor, where an escaping exception would end the process, so a
    // throwing join is turned into a failed one.
    try {
      // The target comes first, then the part file.
      joined = TheJoin() ? TheJoin()(*pstrCopyTo, strFilename) : KxDSFile::CopyFile(*pstrCopyTo, strFilename, true);
    } catch (const std::exception&) {
      joined = false;
    }
    if (!joined) {
      // The part file stays; the sending pass sends it after the main file.
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to join LDIF file " << strFilename);
    } else if (!KxDSFile::RemoveFile(strFilename)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to delete LDIF file " << strFilename);
    }
  }
  strFilename.clear();
}

void KxDASLDIFStorage::Close() {
  Guard lock(m_tMutex);
  if (!m_bOpen) return;
  // With two users attached, the first Close lowers the count from 2 to 1 and returns; the second
  // reaches 0 and finishes the files.
  if (m_ulAttachCount > 0 && --m_ulAttachCount != 0) return;
  // Copied because DoCloseFile clears the member, while the joins and the removal below still need
  // the name. It is empty when nothing was stored.
  const std::string main = m_strFilenameDelete;
  // The state of the run decides, not a failed join of this close.
  const bool failedRun = KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateSuccess;
  // The main file has to be closed before the parts are joined to it, and the order of the calls
  // puts adds ahead of modifications.
  DoCloseFile(m_strFilenameDelete, m_pFileDelete, nullptr);
  DoCloseFile(m_strFilenameAdd, m_pFileAdd, &main);
  DoCloseFile(m_strFilenameModify, m_pFileModify, &main);
  if (failedRun && !main.empty() &&
      KxFileSystem::Exists(KxPath(main))) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Closing in error state. Removing file: [" << main << "].");
    KxDSFile::RemoveFile(main);
  }
  m_bOpen = false;
  m_ulRecordsAdded = m_ulRecordsDeleted = m_ulRecordsModified = 0;
}

// Removes nothing itself: the flag makes the last Close delete the files instead of joining them.
void KxDASLDIFStorage::Shutdown() {
  Guard lock(m_tMutex);
  m_tStorage.Shutdown();
  m_bShutdown = true;
}
