#ifndef KXDASDSBACKUP_H
#define KXDASDSBACKUP_H

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "KxDASTypes.h"
#include "KxMutex.h"

class KxDASIniParams;

// The process-wide snapshot backup: the snapshot files each update
// replaced and the change files it sent, kept in "<SnapshotDir>backup/"
// and listed in its "backup.ini" until the synchronisation service reports
// the delivery applied (Reset) or a file failed (Restore puts the former
// snapshots back). Every public member takes the backup's mutex except
// GetInstance and the one-argument BackupLDIF.
class KxDASDSBackup {
 public:
  static bool Initialize(const KxDASIniParams& rParams);
  // Null before Initialize.
  static KxDASDSBackup* GetInstance();
  // Forgets the instance (tests).
  static void DestroyInstance();

  std::size_t GetNextKey();
  // Moves the snapshot file into the backup folder; an empty name records
  // that the storage had none.
  bool BackupSnapshot(std::size_t tKey, const std::string& strSnapshotname);
  bool BackupLDIF(std::size_t tKey, const std::string& strLDIFName);
  // Copies a sent file into the backup folder.
  bool BackupLDIF(const std::string& strLDIFName);
  bool BackupPost(const std::string& strPostName);
  bool Save();
  bool SetFilesSent(bool bSent);
  bool IsFilesSent();
  bool IsEmpty() const;
  bool Reset();
  bool Restore(const KxDASIniParams& rParams, const std::string& strKey);

  const std::string& GetBackupFolder() const { return m_strBackupFolder; }
  const std::string& GetBackupFile() const { return m_strBackupFile; }

  class BackupItem {
   public:
    void Load(const std::string& strData);
    std::string Save() const;
    void BackupLDIFiles(const std::string& strLDIFile) { m_tLDIFiles.insert(strLDIFile); }
    void BackupSnapshot(const std::string& strSnapshot) { m_tSnapshots.insert(strSnapshot); }
    void Backup(const StringSet_t& tLDIFiles, const StringSet_t& tSnapshots);
    bool HasLDIF(const std::string& strLDIF) const { return m_tLDIFiles.count(strLDIF) != 0; }
    bool HasSnapshot(const std::string& strSnapshot) const { return m_tSnapshots.count(strSnapshot) != 0; }
    bool Reset(const std::string& strFolder, bool bDelete);
    bool Restore(const std::string& strDestDir, const std::string& strSrcDir) const;
    bool Restore(const std::string& strDestDir, const std::string& strSrcDir, const std::string& strSnapshot) const;
    const StringSet_t& Snapshots() const { return m_tSnapshots; }
    const StringSet_t& LDIFiles() const { return m_tLDIFiles; }

   private:
    StringSet_t m_tSnapshots;
    StringSet_t m_tLDIFiles;
  };
  typedef std::deque<BackupItem> BackupItems_t;

  class BackupItemMap {
   public:
    BackupItem& operator[](std::size_t tKey) { return m_tMap[tKey]; }
    bool IsEmpty() const { return m_tMap.empty(); }
    bool HasLDIF(const std::string& strLDIF) const;
    bool HasSnapshot(const std::string& strSnapshot) const;
    StringSet_t& Snapshots(StringSet_t& rSnapshots) const;
    void SaveTo(BackupItems_t& tItems) const;
    bool Restore(const std::string& strDestDir, const std::string& strSrcDir) const;
    bool Reset(const std::string& strFolder, bool bDelete);
    std::size_t Size() const { return m_tMap.size(); }

   private:
    std::map<std::size_t, BackupItem> m_tMap;
  };

  // Read-only views (tests, tools).
  const BackupItems_t& StoredItems() const { return m_tBackupItems; }
  const BackupItem& PostItem() const { return m_tPostBackup; }

 protected:
  explicit KxDASDSBackup(const KxDASIniParams& rParams);
  virtual ~KxDASDSBackup();

 private:
  bool Initialize();
  bool Load(const std::string& strBackupFile);
  bool SaveNoLock();
  void GetNewFilename(const std::string& strOriginal, std::string& strResult) const;
  bool Reset(BackupItems_t& tItems);
  void Clear();
  bool CheckFolders();
  std::string SnapshotFolder() const;

  const KxDASIniParams& m_rParams;
  std::string m_strBackupFolder;
  std::string m_strBackupFile;
  BackupItem m_tPostBackup;
  BackupItems_t m_tBackupItems;
  BackupItemMap m_tCurrentBackup;
  bool m_bFilesSent = false;
  mutable KxMutex m_tMutex{""};
  std::size_t m_tNextKey = 0;
};

#endif
