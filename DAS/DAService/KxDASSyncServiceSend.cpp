// The sending pass of the synchronisation-service client.

#include <mutex>
#include <set>

#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDASSyncService.h"
#include "KxDSFile.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"
#include "KxPath.h"
#include "KxSleep.h"
#include "KxUTF8String.h"

namespace {

// Marker file in the post folder. Its PostFile/Filename value names the post file, so a later
// round or pass goes on under the same name.
const char kSendPostIni[] = "post.ini";

// The waits of running passes, so that closing the gate ends them.
std::mutex g_tSendSleepMutex;
// Holds the addresses of KxSleep objects on the stacks of waiting threads and owns none of them.
// Use it only under g_tSendSleepMutex, and take a pointer out before its object dies, or Stop()
// would post to a dead one.
std::set<KxSleep*>& SendSleepers() {
  static std::set<KxSleep*> sleepers;
  return sleepers;
}

// Sleeps `ms` unless the gate closes first.
void SendWait(unsigned int ms) {
  KxSleep sleep(static_cast<long>(ms));
  {
    // The gate check and the insertion share one lock with Stop(). If Stop() comes first, the
    // check sees the closed gate; if it comes second, it finds this entry and posts it. With the
    // check outside the lock, a Stop() could slip in between and the full delay would be slept
    // out.
    std::lock_guard<std::mutex> lock(g_tSendSleepMutex);
    if (!KxDASSyncService::IsRunning()) return;
    SendSleepers().insert(&sleep);
  }
  // Slept without the lock, since Stop() needs the mutex to post and other passes need it to
  // register.
  sleep.Sleep();
  std::lock_guard<std::mutex> lock(g_tSendSleepMutex);
  SendSleepers().erase(&sleep);
}

// Listings carry "." and "..", which the loops skip with this test but the entry counts in
// GetPostFileName() include.
bool SendIsEntry(const KxPath& entry) { return entry.GetPath() != "." && entry.GetPath() != ".."; }

// The trailing separator lets callers join folder and file name by plain concatenation.
std::string SendCanonical(const std::string& folder) {
  std::string path = KxFileSystem::GetCanonicalPath(KxPath(folder));
  return KxDSFile::AddBackslash(path);
}

}  // namespace

void KxDASSyncService::Stop() {
  std::lock_guard<std::mutex> lock(g_tSendSleepMutex);
  m_bRunning = false;
  for (KxSleep* sleep : SendSleepers()) sleep->Post();
}

// Runs rounds of SendPostFile() and then SendDiffFiles(). With 3 attempts and a service that stays
// unreachable there are three rounds and two waits, after k = 1 and k = 2. Files delivered in an
// earlier round have left the folders, so a repeat picks up at the one that failed.
KxDASSyncService::Result_t KxDASSyncService::Send() {
  if (!IsRunning()) return Success;
  const KxDASIniParams& params = m_tConfig.GetIniParams();
  std::string diffFolder = params.GetDiffDir();
  std::string postFolder = diffFolder;
  KxDASLDIFStorage::GetPostFolder(postFolder);
  const unsigned short attempts = params.GetSSRetryCount();
  const unsigned int delay = params.GetSSRetryDelay();
  const bool backup = params.GetBackupJobLevel() != KxDASIniParams::BJDisabled;
  const std::string address = m_tConfig.GetSyncServAddress();
  const unsigned short port = m_tConfig.GetSyncServPort();
  bool sendDiffFiles = true;
  for (const std::string* folder : {&diffFolder, &postFolder}) {
    if (!KxDSFile::CheckCreateFolder(*folder)) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to access directory: " << *folder);
      DAS_EVENT(0x315C0013, makeWideString(*folder));
      return Failure;
    }
  }
  postFolder = SendCanonical(postFolder);
  diffFolder = SendCanonical(diffFolder);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Processing post file.");
  // Reset once per pass, not per round, so a file delivered before a later failure still counts in
  // the flag handed to the backup below.
  m_bFileIsSent = false;
  // With a retry count of 0 the loop body never runs and the pass ends as Success without looking
  // for files.
  Result_t result = attempts == 0 ? Success : NetworkProblem;
  for (unsigned short k = 1; k <= attempts; ++k) {
    result = SendPostFile(diffFolder, postFolder, address, port, sendDiffFiles);
    if (result == Success) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Processing diff files.");
      if (sendDiffFiles) result = SendDiffFiles(diffFolder, address, port);
    }
    if (result == Success) {
      if (!m_bFileIsSent) {
        DAS_LOG(KxDASLogger::eSeverityInfo, "No file(s) to synchronize.");
        DAS_EVENT(0x115C0042);
      }
      break;
    }
    // Response, copy and delete problems end the pass at once; another round is made for network
    // problems only.
    if (result != NetworkProblem) break;
    if (address.empty()) {
      DAS_LOG(KxDASLogger::eSeverityError, "Sync.Service address is not configured");
      break;
    }
    // No wait follows the last attempt, and closing the gate ends a wait.
    if (k == attempts) break;
    DAS_LOG(KxDASLogger::eSeverityDebug, "Network problem. Wait for " << delay << " milliseconds.");
    SendWait(delay);
    DAS_LOG(KxDASLogger::eSeverityDebug, "Retry: " << k);
    DAS_EVENT(0x115C0043, k, delay);
  }
  KxDASDSBackup* backupInstance = KxDASDSBackup::GetInstance();
  if (backup && backupInstance) backupInstance->Save();
  // A closed gate yields Success without a request, so the status is left as it was instead of
  // recording a delivery that did not take place.
  if (IsRunning())
    m_tConfig.SetSSStatus(result == NetworkProblem ? STATUS_NETWORK
                          : result == Success      ? STATUS_SUCCESS
                                                   : STATUS_OTHER);
  // Handed over at every backup level, unlike Save() above, which depends on `backup`.
  if (backupInstance) backupInstance->SetFilesSent(m_bFileIsSent);
  return result;
}

// GetPostFileName() chooses between two modes. A new post file is built by joining the collected
// files and takes the place of the change files; an old one, left by an earlier round or pass, is
// sent as it stands.
KxDASSyncService::Result_t KxDASSyncService::SendPostFile(const std::string& strDiffFolder,
                                                          const std::string& strPostFolder,
                                                          const std::string& strSSAddress, unsigned short usSSPort,
                                                          bool& bSendDiffFiles) {
  if (!IsRunning()) return Success;
  bSendDiffFiles = true;
  const bool backup = m_tConfig.GetIniParams().GetBackupJobLevel() != KxDASIniParams::BJDisabled;
  std::string name;
  bool created = false;
  std::vector<KxPath> files;
  const Result_t listed = GetPostFileName(strDiffFolder, strPostFolder, true, name, created, files);
  if (listed == Failure) return Failure;
  // No name means there is nothing to post. The flag stays true, so the change files still go.
  if (name.empty()) return Success;
  DAS_LOG(KxDASLogger::eSeverityDebug, "Got post file name as " << name);
  if (created) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "\t\tNew post file");
    const std::string postFile = strPostFolder + name;
    for (const KxPath& entry : files) {
      const std::string path = strPostFolder + entry.GetPath();
      if (!SendIsEntry(entry) || KxFileSystem::IsDir(KxPath(path))) continue;
      // Appends the entry to the post file in listing order: t1 holding "1" and t2 holding "2"
      // give "12".
      if (!KxDSFile::CopyFile(postFile, path, true)) {
        DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to append to file: " << postFile);
        return Failure;
      }
      if (!KxDSFile::RemoveFile(path)) {
        DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to delete file: " << path);
        return Failure;
      }
    }
    if (backup) {
      KxDASDSBackup* b = KxDASDSBackup::GetInstance();
      // Done before the change files are deleted, so the early return on failure leaves them in
      // place.
      if (!b || !b->BackupPost(name) || !b->BackupLDIF(postFile)) {
        DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to backup " << name);
        return FileCopyProblem;
      }
    }
    if (!KxDSFile::DeleteAllFiles(strDiffFolder))
      DAS_LOG(KxDASLogger::eSeverityWarning, "Failed to delete files from directory: " << strDiffFolder);
    bSendDiffFiles = false;
  } else {
    DAS_LOG(KxDASLogger::eSeverityDebug, "\t\tOld post file");
  }
  // On failure the post file and post.ini stay where they are. The next round finds both, takes
  // the old-file branch and sends the same name again.
  const Result_t sent = SendFile(true, strSSAddress, usSSPort, strPostFolder, name);
  if (sent != Success) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to send file: " << name);
    return sent;
  }
  // Removes post.ini together with the post file, so the next pass does not take up a finished
  // delivery again.
  if (!KxDSFile::DeleteAllFiles(strPostFolder)) {
    DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to delete files from directory: " << strPostFolder);
    return FileDeleteProblem;
  }
  return Success;
}

// Decides by three facts: whether post.ini exists, whether the file it names exists, and the entry
// count n. With "." and ".." counted, an empty folder has 2 entries, post.ini alone makes 3, and
// post.ini with its post file 4. On Success an empty strResult means nothing to post, and bCreated
// tells the caller to build the file from tFiles.
KxDASSyncService::Result_t KxDASSyncService::GetPostFileName(const std::string& strDiffFolder,
                                                             const std::string& strPostFolder, bool bCreate,
                                                             std::string& strResult, bool& bCreated,
                                                             std::vector<KxPath>& tFiles) {
  const std::string ini = strPostFolder + kSendPostIni;
  strResult.clear();
  bCreated = false;
  tFiles.clear();
  if (!KxDSFile::GetFilesInDirectory(strPostFolder, tFiles, true)) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to list files in " << strPostFolder);
    return Failure;
  }
  const std::size_t n = tFiles.size();
  if (!KxFileSystem::Exists(KxPath(ini))) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Post ini file " << ini << " does not exists");
    if (!bCreate || n <= 2) return Success;
    std::string suffix = KxDASIniParams::GetLocalIP();
    KxDSFile::NormalizeFileName(suffix);
    suffix += KxDASLDIFStorage::GetLDIFExt();
    if (!KxDSFile::GetUniqueFileName(KxDASLDIFStorage::GetDASPrefix(), suffix, strDiffFolder, &strPostFolder,
                                     strResult)) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to create unique file name for post file in " << strPostFolder);
      strResult.clear();
      return Failure;
    }
    DAS_LOG(KxDASLogger::eSeverityDebug, "Created post file name as " << strResult);
    bCreated = true;
    // The name is stored before the caller merges anything, so a pass that ends before the merge
    // begins is resumed under it. tFiles was listed earlier and therefore does not contain
    // post.ini.
    if (!KxIniFile(ini, true).IsOpen()) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to create post ini file: " << ini);
      return Failure;
    }
    if (!KxIniFile::SetIniFileStringValue(ini, "PostFile", "Filename", strResult)) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to store post file name in " << ini);
      return Failure;
    }
    return Success;
  }
  if (!KxIniFile::GetIniFileStringValue(ini, "PostFile", "Filename", strResult)) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to retrieve post file name from " << ini);
    return Failure;
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Loaded post file name as " << strResult);
  const bool postExists = KxFileSystem::Exists(KxPath(strPostFolder + strResult));
  // More than 3 entries means collected files wait beside post.ini: with t1 and t2, n is 5. As the
  // named file does not exist yet, it is reported as new under the stored name.
  if (!postExists && n > 3) {
    bCreated = true;
    DAS_LOG(KxDASLogger::eSeverityDebug, "Post file does exists and there are temp files.");
    for (auto it = tFiles.begin(); it != tFiles.end(); ++it)
      if (it->GetPath() == kSendPostIni) {
        // Left in the list, post.ini would be merged into the post file. The loop must end here
        // because erase() invalidates the iterator.
        tFiles.erase(it);
        break;
      }
    return Success;
  }
  if (!postExists) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Post file does exists and there are no temp files.");
    // post.ini names an absent file and nothing waits to be merged, so it is stale. Clearing the
    // name lets the caller go on to the change files.
    strResult.clear();
    if (!KxDSFile::RemoveFile(ini)) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to delete file: " << ini);
      return Failure;
    }
    return Success;
  }
  // One file beside post.ini and the post file makes n = 5. The post file goes out as it is; the
  // extra files are removed, folders are not.
  if (n > 4) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Post file exists and there are temp files. Removing temp files");
    for (const KxPath& entry : tFiles) {
      const std::string path = strPostFolder + entry.GetPath();
      if (!SendIsEntry(entry) || entry.GetPath() == kSendPostIni || entry.GetPath() == strResult ||
          KxFileSystem::IsDir(KxPath(path)))
        continue;
      if (!KxDSFile::RemoveFile(path)) {
        DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to delete file: " << path);
        return Failure;
      }
    }
  }
  return Success;
}

// Handles one file at a time in listing order and stops at the first failure, so no later change
// reaches the service before an earlier one. The unsent rest stays in the folder.
KxDASSyncService::Result_t KxDASSyncService::SendDiffFiles(const std::string& strDiffFolder,
                                                           const std::string& strSSAddress, unsigned short usSSPort) {
  if (!IsRunning()) return Success;
  const bool backup = m_tConfig.GetIniParams().GetBackupJobLevel() != KxDASIniParams::BJDisabled;
  std::vector<KxPath> files;
  if (!KxDSFile::GetFilesInDirectory(strDiffFolder, files, true)) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to list files in " << strDiffFolder);
    return Failure;
  }
  for (const KxPath& entry : files) {
    const std::string path = strDiffFolder + entry.GetPath();
    if (!SendIsEntry(entry) || KxFileSystem::IsDir(KxPath(path))) continue;
    const Result_t sent = SendFile(false, strSSAddress, usSSPort, strDiffFolder, entry.GetPath());
    if (sent != Success) {
      DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to send file: " << entry.GetPath());
      return sent;
    }
    if (backup) {
      KxDASDSBackup* b = KxDASDSBackup::GetInstance();
      // Must precede the delete, as it is given the file's path in the change folder. If it fails,
      // the delivered file stays there and the next pass sends it again.
      if (!b || !b->BackupLDIF(path)) {
        DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to backup " << path);
        return FileCopyProblem;
      }
    }
    if (!KxDSFile::RemoveFile(path)) {
      DAS_LOG(KxDASLogger::eSeverityCritical, "Failed to delete file: " << path);
      return FileDeleteProblem;
    }
  }
  return Success;
}
