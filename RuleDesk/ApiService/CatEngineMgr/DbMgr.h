#ifndef RULEDESK_DBMGR_H
#define RULEDESK_DBMGR_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxLogger.h"

// The custom category database files of one directory: names each new
// database ("cdb" + seconds since the epoch + ".db"), keeps the directory
// and its "healthy" and "failed" archives in place, copies the current
// database into an archive and trims it to the newest few, and brings the
// newest healthy copy back when a load has failed.
//
// Only names made in full of "cdb", decimal digits and ".db" count as
// databases; every other file is never listed, counted or removed. A larger
// number is a newer database.
//
// File failures raise KxFileException, a refused load
// TesmidClient::KxUrlQueryFailure, a number too long for 64 bits
// boost::bad_lexical_cast.
//
// No lock of its own: one thread at a time (the engine manager calls it
// during its start-up and under its build lock).
class DbMgr {
 public:
  enum dbDir_t { HEALTHY = 0, FAILURE = 1 };

  static const char* const s_dbPrefix;          // "cdb"
  static const char* const s_directories[2];    // "healthy", "failed"

  DbMgr();  // the directory "." and 3 files kept
  // Touches no file.
  DbMgr(const std::string& dbDir, uint32_t numDbKeep);
  DbMgr(const DbMgr&) = delete;
  DbMgr& operator=(const DbMgr&) = delete;

  // Creates the directory and both archives where they are missing.
  void SetupDbDirectory();

  // Names the next database: its number is the present second, or one more
  // than the largest number this object has given or taken over when that is
  // larger, so two names never collide (the file just loaded keeps its own).
  // Makes the directory and its archives again where they are missing, as
  // SetupDbDirectory; one that cannot be made is left to fail its user.
  void SetDBPath();
  const std::string& GetDbName() const { return m_dbName; }
  const std::string& GetDbFullPath() const { return m_dbFullPath; }

  // Appends the database names found in `dirName`, in listing order.
  void GetDbFiles(const std::string& dirName, std::vector<std::string>& databases) const;
  // Moves the `dbNum` newest of `dbRemainder` to `dbTop`, newest first
  // (among equal numbers the earlier entry); the rest keep their order.
  static void GetNLatest(std::vector<std::string>& dbTop, std::vector<std::string>& dbRemainder, uint32_t dbNum);
  // Removes each named file of `path`; a failure is logged and the next
  // file tried.
  void DeleteDbs(const std::string& path, const std::vector<std::string>& databases) const;

  // Copies the current database into the archive and trims the archive to
  // the newest files kept (0 empties it, the new copy included).
  void PushDb(dbDir_t directoryType);
  // Deletes the directory's database files, then copies the newest healthy
  // copy back (mode 0644) and has the engine at `ip`:`port` load it. With no
  // healthy copy it warns and contacts no engine.
  void PullDb(const std::string& ip, const std::string& port);

 private:
  static int64_t Number(const std::string& name);
  void TakeOver(const std::string& name);

  uint32_t m_numDbKeep;
  kstr::diag::KxLogger m_logger;
  std::string m_dbName;
  std::string m_dbDir;
  std::string m_dbFullPath;
  int64_t m_lastNumber = -1;  // largest number given or taken over; -1 none
};

#endif
