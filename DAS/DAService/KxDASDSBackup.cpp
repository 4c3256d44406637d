/*
 * Keeps replaced snapshot files and the names of the change files that replaced them, so that an
 * update can be undone later. Callers run Initialize first, take a key from GetNextKey and record
 * files under it; these entries gather in m_tCurrentBackup. Each save moves them to the end of
 * m_tBackupItems and writes the list to the ini file, from which Load rebuilds it after a restart.
 * BackupPost folds the current snapshots into the single m_tPostBackup and discards older items.
 * Finally Reset deletes the backups, or Restore looks up a change file name and puts snapshots
 * back.
 */
#include "KxDASDSBackup.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDSFile.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;

const std::string c_strBackupSection = "Backup";
const std::string c_strUpdateCount = "Updates";
const std::string c_strFilesSent = "FilesSent";
const std::string c_strPostBackup = "PostBackup";
const std::string c_strUpdate = "Update";
const std::string c_strMainSeparator = "|";
const std::string c_strDataSeparator = "*";
const std::string c_strLDIFName = "LF";
const std::string c_strSnapshot = "SN";
const std::string c_strFilenameSeparate = "_";
const std::string cstrDASFileBak = ".bak";

// Every separator ends a token; an empty text has none.
std::vector<std::string> Tokenize(const std::string& text, char separator) {
  // "a|" gives "a" and an empty token. BackupItem::Load relies on this: "SN*" yields the pair "SN"
  // and "", which is how an empty snapshot name survives saving and loading.
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    tokens.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return tokens;
}

// Repeats the label before each name: LF with a and b becomes "LF*a*LF*b". Nothing is escaped, so
// names must not contain "*" or "|".
std::string Group(const std::string& label, const StringSet_t& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += c_strDataSeparator;
    text += label + c_strDataSeparator + name;
  }
  return text;
}

// A missing key and a text without leading digits both read as 0, so an absent count means no
// stored updates.
std::uint32_t Number(const KxIniFile::NameValueMap_t& entries, const std::string& key) {
  auto found = entries.find(key);
  return found == entries.end() ? 0 : static_cast<std::uint32_t>(std::strtoul(found->second.c_str(), nullptr, 10));
}

}  // namespace

// The instance is never destroyed in service; tests drop it.
struct KxDASDSBackupDeleter {
  // Defined further down, because it needs the complete KxDASDSBackupAccess to reach the protected
  // destructor.
  void operator()(KxDASDSBackup* p) const;
};

namespace {
std::unique_ptr<KxDASDSBackup, KxDASDSBackupDeleter>& TheInstance() {
  static std::unique_ptr<KxDASDSBackup, KxDASDSBackupDeleter> instance;
  return instance;
}
// Serialises creating and dropping the instance. GetInstance does not take it, so Initialize must
// have finished before other threads ask for the pointer.
KxMutex g_tInstanceMutex("");
}  // namespace

// Opens the protected constructor and destructor to this file alone. The cast in Delete holds
// because Initialize creates the instance as this type.
class KxDASDSBackupAccess : public KxDASDSBackup {
 public:
  explicit KxDASDSBackupAccess(const KxDASIniParams& rParams) : KxDASDSBackup(rParams) {}
  ~KxDASDSBackupAccess() override = default;
  static void Delete(KxDASDSBackup* p) { delete static_cast<KxDASDSBackupAccess*>(p); }
};

void KxDASDSBackupDeleter::operator()(KxDASDSBackup* p) const { KxDASDSBackupAccess::Delete(p); }

// ---- items

void KxDASDSBackup::BackupItem::Load(const std::string& strData) {
  m_tSnapshots.clear();
  m_tLDIFiles.clear();
  for (const std::string& group : Tokenize(strData, c_strMainSeparator[0])) {
    const std::vector<std::string> tokens = Tokenize(group, c_strDataSeparator[0]);
    // Tokens come in label and name pairs; stopping at i + 1 leaves out a last label without a
    // name, and pairs with other labels are passed over.
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
      if (tokens[i] == c_strLDIFName) m_tLDIFiles.insert(tokens[i + 1]);
      if (tokens[i] == c_strSnapshot) m_tSnapshots.insert(tokens[i + 1]);
    }
  }
}

// Gives for example "LF*a.ldif|SN*users.dat_3.bak". An item without change files becomes an empty
// text, which KxDASDSBackup::Load skips.
std::string KxDASDSBackup::BackupItem::Save() const {
  if (m_tLDIFiles.empty()) return std::string();
  std::string text = Group(c_strLDIFName, m_tLDIFiles) + c_strMainSeparator;
  if (!m_tSnapshots.empty()) text += Group(c_strSnapshot, m_tSnapshots);
  return text;
}

void KxDASDSBackup::BackupItem::Backup(const StringSet_t& tLDIFiles, const StringSet_t& tSnapshots) {
  m_tLDIFiles.insert(tLDIFiles.begin(), tLDIFiles.end());
  m_tSnapshots.insert(tSnapshots.begin(), tSnapshots.end());
}

// Forgets the names and, with bDelete, removes the files first. A failed removal is logged and the
// rest still go; the names are cleared either way, so a second call does not retry. Without
// bDelete the result is true.
bool KxDASDSBackup::BackupItem::Reset(const std::string& strFolder, bool bDelete) {
  bool ok = true;
  if (bDelete) {
    for (const StringSet_t* names : {&m_tSnapshots, &m_tLDIFiles}) {
      for (const std::string& name : *names) {
        // An empty name records that there was no snapshot; joined to the folder it would address
        // the folder itself.
        if (name.empty()) continue;
        if (!KxDSFile::RemoveFile(strFolder + name)) {
          DAS_LOG(KxDASLogger::eSeverityError, "Failed to remove file " << strFolder + name);
          ok = false;
        }
      }
    }
  }
  m_tSnapshots.clear();
  m_tLDIFiles.clear();
  return ok;
}

// Tries every snapshot even after one fails, and reports the failure at the end.
bool KxDASDSBackup::BackupItem::Restore(const std::string& strDestDir, const std::string& strSrcDir) const {
  bool ok = true;
  for (const std::string& name : m_tSnapshots)
    if (!name.empty() && !Restore(strDestDir, strSrcDir, name)) ok = false;
  return ok;
}

bool KxDASDSBackup::BackupItem::Restore(const std::string& strDestDir, const std::string& strSrcDir,
                                        const std::string& strSnapshot) const {
  // Searching from the right keeps underscores of the original name: "my_users.dat_3.bak" goes
  // back to "my_users.dat". This works because the suffix added by BackupSnapshot has its only
  // underscore at the front.
  const std::size_t at = strSnapshot.rfind(c_strFilenameSeparate);
  if (at == std::string::npos) return false;
  const std::string source = strSrcDir + strSnapshot;
  const std::string target = strDestDir + strSnapshot.substr(0, at);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Restoring file " << target << " from " << source);
  return KxDSFile::ReplaceFile(target, source);
}

bool KxDASDSBackup::BackupItemMap::HasLDIF(const std::string& strLDIF) const {
  for (const auto& entry : m_tMap)
    if (entry.second.HasLDIF(strLDIF)) return true;
  return false;
}

bool KxDASDSBackup::BackupItemMap::HasSnapshot(const std::string& strSnapshot) const {
  for (const auto& entry : m_tMap)
    if (entry.second.HasSnapshot(strSnapshot)) return true;
  return false;
}

// Adds to the caller's set and returns that same set, so the call can stand as an argument, as in
// BackupPost.
StringSet_t& KxDASDSBackup::BackupItemMap::Snapshots(StringSet_t& rSnapshots) const {
  for (const auto& entry : m_tMap) rSnapshots.insert(entry.second.Snapshots().begin(), entry.second.Snapshots().end());
  return rSnapshots;
}

// Appends in ascending key order, which then fixes the order of the stored updates that Restore
// relies on.
void KxDASDSBackup::BackupItemMap::SaveTo(BackupItems_t& tItems) const {
  for (const auto& entry : m_tMap) tItems.push_back(entry.second);
}

bool KxDASDSBackup::BackupItemMap::Restore(const std::string& strDestDir, const std::string& strSrcDir) const {
  for (const auto& entry : m_tMap)
    if (!entry.second.Restore(strDestDir, strSrcDir)) return false;
  return true;
}

// Stops at the first item that fails and then keeps the map's entries. With bDelete false no item
// can fail, so callers that only drop names may ignore the result.
bool KxDASDSBackup::BackupItemMap::Reset(const std::string& strFolder, bool bDelete) {
  for (auto& entry : m_tMap)
    if (!entry.second.Reset(strFolder, bDelete)) return false;
  m_tMap.clear();
  return true;
}

// ---- backup

KxDASDSBackup::KxDASDSBackup(const KxDASIniParams& rParams) : m_rParams(rParams) { Clear(); }

KxDASDSBackup::~KxDASDSBackup() = default;

// A second call keeps the existing instance and ignores its argument. The instance holds a
// reference to rParams, which must outlive it.
bool KxDASDSBackup::Initialize(const KxDASIniParams& rParams) {
  Guard lock(g_tInstanceMutex);
  if (TheInstance()) return true;
  TheInstance().reset(new KxDASDSBackupAccess(rParams));
  return TheInstance()->Initialize();
}

KxDASDSBackup* KxDASDSBackup::GetInstance() { return TheInstance().get(); }

// Pointers obtained from GetInstance are invalid afterwards. Files on disk stay, and a later
// Initialize reads the saved list again.
void KxDASDSBackup::DestroyInstance() {
  Guard lock(g_tInstanceMutex);
  TheInstance().reset();
}

std::string KxDASDSBackup::SnapshotFolder() const { return m_rParams.GetSnapshotDir(); }

bool KxDASDSBackup::Initialize() {
  // Names are joined without adding a separator, so the snapshot directory must end in one, and
  // NormalizePath must leave one for the ini path below.
  m_strBackupFolder = SnapshotFolder() + "backup";
  KxDASIniParams::NormalizePath(m_strBackupFolder);
  m_strBackupFile = m_strBackupFolder + "backup.ini";
  if (!CheckFolders()) return false;
  return Load(m_strBackupFile);
}

// Takes the snapshot folder first, since the backup folder lies inside it. Runs at start and again
// before each save and restore.
bool KxDASDSBackup::CheckFolders() {
  const std::string snapshots = SnapshotFolder();
  if (!KxDSFile::CheckCreateFolder(snapshots)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to access directory: " << snapshots);
    return false;
  }
  if (!KxDSFile::CheckCreateFolder(m_strBackupFolder)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to access directory: " << m_strBackupFolder);
    return false;
  }
  return true;
}

bool KxDASDSBackup::Load(const std::string& strBackupFile) {
  Guard lock(m_tMutex);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Load backup data.");
  m_strBackupFile = strBackupFile;
  // No ini file means that nothing has been saved yet, which counts as success.
  if (!KxFileSystem::Exists(KxPath(strBackupFile))) return true;
  KxIniFile::NameValueMap_t entries;
  if (!KxIniFile::GetIniFileSectionEntries(strBackupFile, c_strBackupSection, entries)) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to read [" << c_strBackupSection << "] section from " << strBackupFile);
    return false;
  }
  const std::uint32_t n = Number(entries, c_strUpdateCount);
  m_bFilesSent = Number(entries, c_strFilesSent) == 1;
  auto post = entries.find(c_strPostBackup);
  if (post != entries.end() && !post->second.empty()) m_tPostBackup.Load(post->second);
  // Keys count from 1, as SaveNoLock writes them. Gaps are skipped: with Updates=3 and an empty
  // Update2, two items are loaded, and the next save numbers them 1 and 2.
  for (std::uint32_t k = 1; k <= n; ++k) {
    auto found = entries.find(c_strUpdate + std::to_string(k));
    if (found == entries.end() || found->second.empty()) continue;
    BackupItem item;
    item.Load(found->second);
    m_tBackupItems.push_back(item);
  }
  return true;
}

// The caller must hold m_tMutex; the public methods use this instead of Save so as not to lock
// twice.
bool KxDASDSBackup::SaveNoLock() {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Save backup data (Internal call).");
  if (!CheckFolders()) return false;
  {
    // The inner scope ends the KxIniFile object before the keys are written to the same path. A
    // failure here returns before the lists in memory change.
    KxIniFile file(m_strBackupFile, true);
    if (!file.IsOpen()) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to create backup ini file: " << m_strBackupFile);
      return false;
    }
  }
  // Current entries become stored updates. Their files must stay for a later Restore, so only the
  // names are dropped. Keys restart at 0, so a key from GetNextKey must not be used beyond a save.
  if (!m_tCurrentBackup.IsEmpty()) {
    m_tCurrentBackup.SaveTo(m_tBackupItems);
    m_tCurrentBackup.Reset(m_strBackupFolder, false);
    m_tNextKey = 0;
  }
  std::vector<std::pair<std::string, std::string>> keys = {
      {c_strUpdateCount, std::to_string(m_tBackupItems.size())},
      {c_strFilesSent, m_bFilesSent ? "1" : "0"},
      {c_strPostBackup, m_tPostBackup.Save()}};
  for (std::size_t i = 0; i < m_tBackupItems.size(); ++i)
    keys.emplace_back(c_strUpdate + std::to_string(i + 1), m_tBackupItems[i].Save());
  // A failed write leaves the earlier keys in the file. The items remain in memory, so the next
  // save writes them all again.
  for (const auto& [key, value] : keys) {
    if (!KxIniFile::SetIniFileStringValue(m_strBackupFile, c_strBackupSection, key, value)) {
      DAS_LOG(KxDASLogger::eSeverityError,
              "Failed to write [" << c_strBackupSection << "]." << key << " key to " << m_strBackupFile);
      return false;
    }
  }
  return true;
}

bool KxDASDSBackup::Save() {
  Guard lock(m_tMutex);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Save backup data (External call).");
  return SaveNoLock();
}

bool KxDASDSBackup::SetFilesSent(bool bSent) {
  Guard lock(m_tMutex);
  // Once set, the flag stays: passing false does not clear it. Reset clears it, and so does a
  // Restore that matches the post backup.
  m_bFilesSent = m_bFilesSent || bSent;
  return SaveNoLock();
}

bool KxDASDSBackup::IsFilesSent() {
  Guard lock(m_tMutex);
  return m_bFilesSent;
}

bool KxDASDSBackup::IsEmpty() const {
  Guard lock(m_tMutex);
  if (!m_tPostBackup.LDIFiles().empty() || !m_tBackupItems.empty()) return false;
  return m_tCurrentBackup.IsEmpty();
}

std::size_t KxDASDSBackup::GetNextKey() {
  Guard lock(m_tMutex);
  return m_tNextKey++;
}

void KxDASDSBackup::GetNewFilename(const std::string& strOriginal, std::string& strResult) const {
  std::string name;
  KxDSFile::ExtractFilename(strOriginal, name);
  strResult = m_strBackupFolder + name;
}

// Records the name only; the one-argument overload does the copying. Restore later finds the entry
// by exactly this text, and a deleting Reset appends it to the backup folder.
bool KxDASDSBackup::BackupLDIF(std::size_t tKey, const std::string& strLDIFName) {
  Guard lock(m_tMutex);
  m_tCurrentBackup[tKey].BackupLDIFiles(strLDIFName);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup copy of LDIF " << strLDIFName);
  return true;
}

bool KxDASDSBackup::BackupLDIF(const std::string& strLDIFName) {
  std::string destination;
  GetNewFilename(strLDIFName, destination);
  bool ok = false;
  // An exception from the copy is turned into the same logged failure as a false result.
  try {
    ok = KxDSFile::CopyFile(destination, strLDIFName, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to copy file [" << strLDIFName << "] as [" << destination << "].");
    return false;
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Backup copy of LDIF to backup folder" << strLDIFName);
  return true;
}

bool KxDASDSBackup::BackupSnapshot(std::size_t tKey, const std::string& strSnapshotname) {
  Guard lock(m_tMutex);
  // Creates the entry if the key is new, so it already counts in n below: with two stored updates
  // and a first current key, n is 2 + 1 = 3 and "users.dat" becomes "users.dat_3.bak".
  BackupItem& item = m_tCurrentBackup[tKey];
  if (strSnapshotname.empty()) {
    item.BackupSnapshot(std::string());
    return true;
  }
  const std::size_t n = m_tBackupItems.size() + m_tCurrentBackup.Size();
  const std::string backupPath = strSnapshotname + c_strFilenameSeparate + std::to_string(n) + cstrDASFileBak;
  std::string name, destination;
  KxDSFile::ExtractFilename(backupPath, name);
  GetNewFilename(backupPath, destination);
  if (!KxDSFile::MoveFile(strSnapshotname, destination)) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to rename file [" << strSnapshotname << "] as [" << destination << "].");
    return false;
  }
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "Backup copy of snapshot [" << strSnapshotname << "] as [" << destination << "].");
  // The bare name is stored only after the move succeeded; Restore and Reset put the folder in
  // front themselves.
  item.BackupSnapshot(name);
  return true;
}

// Replaces the whole history by one item: the post file's name plus the current snapshots. The old
// post files go first, while the item still lists them. The current names must be copied before
// that map is cleared, and cleared without deleting, because the files now belong to the post
// item.
bool KxDASDSBackup::BackupPost(const std::string& strPostName) {
  Guard lock(m_tMutex);
  m_tPostBackup.Reset(m_strBackupFolder, true);
  StringSet_t snapshots;
  m_tPostBackup.Backup(StringSet_t{strPostName}, m_tCurrentBackup.Snapshots(snapshots));
  m_tCurrentBackup.Reset(m_strBackupFolder, false);
  const bool reset = Reset(m_tBackupItems);
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "POST Backup created as " << m_tPostBackup.Save() << ". Previous backup deleted.");
  const bool saved = SaveNoLock();
  return reset && saved;
}

// Expects m_tMutex to be held. Goes through all items despite failures and empties the list in any
// case.
bool KxDASDSBackup::Reset(BackupItems_t& tItems) {
  bool ok = true;
  for (BackupItem& item : tItems)
    if (!item.Reset(m_strBackupFolder, true)) ok = false;
  tItems.clear();
  return ok;
}

bool KxDASDSBackup::Reset() {
  Guard lock(m_tMutex);
  m_bFilesSent = false;
  m_tNextKey = 0;
  // Each result has its own variable, so that a failure in one step does not keep && from running
  // the next.
  const bool post = m_tPostBackup.Reset(m_strBackupFolder, true);
  const bool stored = Reset(m_tBackupItems);
  const bool current = m_tCurrentBackup.Reset(m_strBackupFolder, true);
  const bool saved = SaveNoLock();
  return post && stored && current && saved;
}

bool KxDASDSBackup::Restore(const KxDASIniParams&, const std::string& strKey) {
  Guard lock(m_tMutex);
  if (!CheckFolders()) return false;
  const std::string snapshots = SnapshotFolder();
  bool result = true;
  // The post backup is asked first, then the current entries, then the stored updates; the first
  // match decides. A key found nowhere restores nothing, and the result is that of the save.
  if (m_tPostBackup.HasLDIF(strKey)) {
    // The folder is emptied so that only the post item's snapshots remain in it. The backup folder
    // lies below and is the source of the next step, so the deletion must not reach into it.
    if (!KxDSFile::DeleteAllFiles(snapshots)) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to delete files from " << snapshots);
      return false;
    }
    m_bFilesSent = false;
    m_tNextKey = 0;
    const bool restored = m_tPostBackup.Restore(snapshots, m_strBackupFolder);
    const bool post = m_tPostBackup.Reset(m_strBackupFolder, true);
    const bool current = m_tCurrentBackup.Reset(m_strBackupFolder, true);
    m_tBackupItems.clear();
    result = restored && post && current;
  } else if (m_tCurrentBackup.HasLDIF(strKey)) {
    // Puts back the snapshots of all current entries, not just those of the entry that holds
    // strKey.
    result = m_tCurrentBackup.Restore(snapshots, m_strBackupFolder);
    m_tCurrentBackup.Reset(m_strBackupFolder, false);
  } else {
    for (std::size_t i = 0; i < m_tBackupItems.size(); ++i) {
      if (!m_tBackupItems[i].HasLDIF(strKey)) continue;
      // Restoring must come before Reset(dropped), which deletes the files it reads. The matching
      // update and all later ones are dropped: with five items and a match at index 2, items 0 and
      // 1 remain. Current entries are newer still, so they go too.
      result = m_tBackupItems[i].Restore(snapshots, m_strBackupFolder);
      BackupItems_t dropped(m_tBackupItems.begin() + static_cast<std::ptrdiff_t>(i), m_tBackupItems.end());
      m_tBackupItems.erase(m_tBackupItems.begin() + static_cast<std::ptrdiff_t>(i), m_tBackupItems.end());
      Reset(dropped);
      m_tCurrentBackup.Reset(m_strBackupFolder, true);
      break;
    }
  }
  const bool saved = SaveNoLock();
  return result && saved;
}

// Drops names only and leaves files on disk, so the constructor can call it before the backup
// folder is known.
void KxDASDSBackup::Clear() {
  Guard lock(m_tMutex);
  m_tPostBackup.Reset(m_strBackupFolder, false);
  m_tCurrentBackup.Reset(m_strBackupFolder, false);
  m_tBackupItems.clear();
}
