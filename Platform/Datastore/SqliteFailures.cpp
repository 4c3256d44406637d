/*
 * Turns failed SQLite calls into the exceptions callers see, and keeps one refusal record per
 * store file, which decides how loudly a refusal is logged. Of takes a snapshot of the codes and
 * texts, Raise sorts that snapshot by its primary result code and throws, and Committed reports
 * the end of an episode that Raise's refusals began. Of has to run before another call on the
 * connection replaces its error state. Objects made for the same file share the record, so
 * short-lived ones still log as one.
 */
#include "SqliteFailures.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "DBException.h"
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {

// Resolves the folder so that different spellings of it give one record key: "/data/./policy.db"
// has the folder "/data/.", which becomes "/data/". The file itself need not exist yet, as only
// its folder is looked up; if that lookup fails, the folder stays as spelled.
std::string FolderOf(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0) return std::string();
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  std::string out = real != nullptr ? real : folder;
  // realpath allocated the buffer; after a failure this frees null, which does nothing.
  std::free(real);
  if (out.back() != '/') out += '/';
  return out;
}

// Kept for the process's life: a few stores at most.
KxOutage& RefusalsOf(const std::string& key) {
  // Guards the lookup and creation only; the caller uses the record after the lock is released.
  // That reference stays valid because entries are never erased.
  static std::mutex lock;
  static auto* records = new std::map<std::string, std::unique_ptr<KxOutage>>;
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<KxOutage>& record = (*records)[key];
  if (!record) {
    record = std::make_unique<KxOutage>(std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::minutes(1));
  }
  return *record;
}

}  // namespace

// m_refusals is built from m_folder, so m_folder must stay declared before it. For a bare
// "policy.db", rfind gives npos, npos + 1 wraps to 0, and the whole name is appended to the
// folder.
SqliteFailures::SqliteFailures(const std::string& path)
    : m_path(path),
      m_folder(FolderOf(path)),
      m_refusals(RefusalsOf(m_folder.empty() ? path : m_folder + path.substr(path.rfind('/') + 1))),
      m_logger("PolicyBroker.SqliteStore") {}

SqliteFailures::Failure SqliteFailures::Of(sqlite3* db, int rc) {
  Failure f{rc, 0, sqlite3_errstr(rc), {}};
  if (db != nullptr) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr) f.file = file;
  }
  // The connection's details are used only if its last error has the same primary code as rc;
  // otherwise they describe another call and the generic text stays. SQLITE_IOERR_WRITE is 778,
  // and 778 & 0xff is 10, SQLITE_IOERR.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
    f.code = sqlite3_extended_errcode(db);
    f.system = sqlite3_system_errno(db);
    f.text = sqlite3_errmsg(db);
  }
  return f;
}

void SqliteFailures::Raise(const Failure& failure, const char* call, const std::string& sql) const {
  const std::string described =
      std::string("sqlite ") + call + " failed: " + failure.text + (sql.empty() ? std::string() : " in: " + sql);
  // Only the refusals leave this switch, to be logged and thrown as NoDatabase below; the other
  // branches throw here.
  switch (failure.code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: {
      const std::string store = !failure.file.empty() ? failure.file : m_path == ":memory:" ? "(in memory)" : m_path;
      ServerException e(ServerException::DatabaseCorruption,
                        "the policy store " + store +
                            ((failure.code & 0xff) == SQLITE_CORRUPT ? " is damaged (" : " is damaged or no SQLite database (") +
                            sqlite3_errstr(failure.code) + ")");
      e.SetCause(owning_ptr<BasicException>(new DBException(described)));
      throw e;
    }
    default:
      throw DBException(described);
  }
  // A quota is as full as a disk; SQLite names it a disk error.
  const bool full = (failure.code & 0xff) == SQLITE_FULL || failure.system == ENOSPC || failure.system == EDQUOT;
  // Compares the whole extended code, since both share the primary code SQLITE_IOERR with write
  // errors.
  const bool read = failure.code == SQLITE_IOERR_READ || failure.code == SQLITE_IOERR_SHORT_READ;
  // Another connection held the store past the wait for it: passing.
  const bool busy = (failure.code & 0xff) == SQLITE_BUSY || (failure.code & 0xff) == SQLITE_LOCKED;
  std::string reason;
  if (full) {
    reason = "no space left in the policy store's folder " + (m_folder.empty() ? m_path : m_folder);
  } else if (busy) {
    reason = "the policy store " + m_path + " is busy (" + failure.text + ")";
  } else {
    reason = "the policy store " + m_path + " cannot be " + (read ? "read" : "written") + " (" + failure.text +
             (failure.system != 0 ? std::string(": ") + std::strerror(failure.system) : std::string()) + ")";
  }
  // One label for every form of a full disk, so SQLITE_FULL and a write error with ENOSPC count as
  // the same cause.
  const bool tell = m_refusals.Failed(full ? "full" : std::to_string(failure.code)).tell;
  DIAG_LOG(m_logger, !tell ? diag::LV_DEBUG : busy ? diag::LV_WARN : diag::LV_ERROR,
           "Refusing the calls that need the policy store: "
               << reason << " [" << described << "]; they are answered NoDatabase until it can serve them");
  throw ServerException(ServerException::NoDatabase, described, reason);
}

void SqliteFailures::Committed() const {
  if (m_refusals.Succeeded()) DIAG_LOG(m_logger, diag::LV_INFO, "The policy store " << m_path << " takes writes again");
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
