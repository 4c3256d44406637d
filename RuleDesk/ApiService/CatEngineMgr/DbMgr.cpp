/*
 * Manages database files whose age is read from the number in their name, not from file times.
 * SetDBPath fixes the current name and path, the caller writes that file, and PushDb copies it
 * into an archive; PullDb goes the other way and makes an archived file current again. Both find
 * candidates with GetDbFiles and rank them with GetNLatest. The last number links the two
 * directions, so a name given after a pull is still new.
 */
#include "DbMgr.h"

#include <algorithm>
#include <cstddef>

#include <boost/lexical_cast.hpp>

#include "Clock.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxRegEx.h"
#include "TesmidClient.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

const char* const DbMgr::s_dbPrefix = "cdb";
const char* const DbMgr::s_directories[2] = {"healthy", "failed"};

namespace dbmgr {

const KxRegEx& NamePattern() {
  // Built at the first call and shared by all later ones.
  static const KxRegEx pattern(std::string(DbMgr::s_dbPrefix) + "([0-9])+\\.db", false, false);
  return pattern;
}

}  // namespace dbmgr

DbMgr::DbMgr() : DbMgr(".", 3) {}

DbMgr::DbMgr(const std::string& dbDir, uint32_t numDbKeep)
    : m_numDbKeep(numDbKeep), m_logger("RuleDesk.CatEngineMgr.DbMgr"), m_dbDir(dbDir) {}

void DbMgr::SetupDbDirectory() {
  if (!KxFileSystem::Exists(m_dbDir)) {
    DIAG_LOG(m_logger, LV_WARN, m_dbDir << " directory does not exist. Creating it now.");
    KxFileSystem::Mkdir(m_dbDir, KxFileSystem::DIR_PERM);
  }
  for (const char* sub : s_directories) {
    const std::string path = m_dbDir + "/" + sub;
    if (!KxFileSystem::Exists(path)) KxFileSystem::Mkdir(path, KxFileSystem::DIR_PERM);
  }
}

void DbMgr::SetDBPath() {
  // Each build may find the folders gone (emptied by hand while running).
  // One that cannot be made fails the build where it writes, as before.
  try {
    SetupDbDirectory();
  } catch (const KxFileException& e) {
    DIAG_LOG(m_logger, LV_DEBUG, e.what());
  }
  // Names have one-second resolution; a second build within the same second
  // must not reuse the name of the file that is loaded now.
  const int64_t number = std::max<int64_t>(kstr::Clock::Time(), m_lastNumber + 1);
  // With the clock at 1700000000 and that number used, the next is 1700000001. A clock set back
  // does not lower it either.
  m_lastNumber = number;
  m_dbName = s_dbPrefix + std::to_string(number) + ".db";
  m_dbFullPath = m_dbDir + "/" + m_dbName;
}

void DbMgr::GetDbFiles(const std::string& dirName, std::vector<std::string>& databases) const {
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(dirName, names);
  for (const KxPath& name : names) {
    if (dbmgr::NamePattern().Match(name.GetPath())) databases.push_back(name.GetPath());
  }
}

int64_t DbMgr::Number(const std::string& name) {
  const std::size_t start = std::char_traits<char>::length(s_dbPrefix);
  const std::size_t end = name.find(".db");
  // In "cdb1700.db" the digits start at 3 and end at 7, giving 1700. Leading zeros do not count:
  // "cdb0009.db" equals "cdb9.db".
  return boost::lexical_cast<int64_t>(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

void DbMgr::GetNLatest(std::vector<std::string>& dbTop, std::vector<std::string>& dbRemainder, uint32_t dbNum) {
  std::vector<int64_t> numbers;
  numbers.reserve(dbRemainder.size());
  // All names are converted before any is moved, so a number that does not fit throws with both
  // lists unchanged.
  for (const std::string& name : dbRemainder) numbers.push_back(Number(name));
  for (uint32_t i = 0; i < dbNum && !dbRemainder.empty(); ++i) {
    // max_element gives the first of equal largest numbers.
    const std::size_t best =
        static_cast<std::size_t>(std::max_element(numbers.begin(), numbers.end()) - numbers.begin());
    dbTop.push_back(dbRemainder[best]);
    dbRemainder.erase(dbRemainder.begin() + static_cast<std::ptrdiff_t>(best));
    // Both lists lose the same index, which keeps each number beside its name for the next round.
    numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(best));
  }
}

void DbMgr::DeleteDbs(const std::string& path, const std::vector<std::string>& databases) const {
  for (const std::string& name : databases) {
    const std::string file = path + "/" + name;
    DIAG_LOG(m_logger, LV_DEBUG, "Deleting : " << file);
    try {
      KxFileSystem::RemoveIfExists(file);
    } catch (const KxFileException& e) {
      DIAG_LOG(m_logger, LV_ERROR, "Failure removing old database: " << e.what());
    }
  }
}

void DbMgr::PushDb(dbDir_t directoryType) {
  const std::string archive = m_dbDir + "/" + s_directories[directoryType];
  // The copy comes before the trimming, so if it throws, no older archive file has been removed.
  KxFileSystem::CopyFile(m_dbFullPath, archive + "/" + m_dbName);
  DIAG_LOG(m_logger, LV_DEBUG, m_dbFullPath << " pushed to " << s_directories[directoryType]);
  std::vector<std::string> databases;
  GetDbFiles(archive, databases);
  if (databases.size() > m_numDbKeep) {
    std::vector<std::string> kept;
    // This takes the files to keep out of the list, so what is left is the surplus: with four
    // files and three kept, the oldest one.
    GetNLatest(kept, databases, m_numDbKeep);
    DeleteDbs(archive, databases);
  }
}

void DbMgr::TakeOver(const std::string& name) {
  m_dbName = name;
  m_dbFullPath = m_dbDir + "/" + m_dbName;
  // Taking over an older file must not bring used numbers back: after 1700000100, taking over
  // 1700000000 still leads to 1700000101.
  m_lastNumber = std::max(m_lastNumber, Number(name));
}

void DbMgr::PullDb(const std::string& ip, const std::string& port) {
  std::vector<std::string> current;
  GetDbFiles(m_dbDir, current);
  // Runs before the search for a copy, so the directory is cleared even when there is nothing to
  // restore.
  DeleteDbs(m_dbDir, current);

  const std::string healthy = m_dbDir + "/" + s_directories[HEALTHY];
  std::vector<std::string> databases;
  GetDbFiles(healthy, databases);
  std::vector<std::string> newest;
  GetNLatest(newest, databases, 1);
  if (newest.empty()) {
    DIAG_LOG(m_logger, LV_WARN, "No healthy custom database to load from backups");
    return;
  }
  // Must precede the copy, because it sets the path the copy is written to.
  TakeOver(newest.front());
  KxFileSystem::CopyFile(healthy + "/" + m_dbName, m_dbFullPath);
  // Set before the load, so that the engine meets the final mode whatever the archived file had.
  KxFileSystem::ChangeMode(m_dbFullPath, 0644);
  TesmidClient client(ip, port);
  client.CustomDbLoad(m_dbFullPath);
  DIAG_LOG(m_logger, LV_DEBUG, m_dbFullPath << " pulled and loaded");
}
