#include "SqliteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "DBException.h"
#include "SqliteStatement.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {

// The store holds credentials: a new file is made owner-only before SQLite
// opens it (its journal files then take the same mode).
void CreatePrivately(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Interrupts the statements of `db` once `bound` has passed, until it goes.
// SQLite's progress handler sees the time between steps of a statement, but
// a quick check walks each table's pages within one step: a thread
// interrupts that, every millisecond from the bound on (one interrupt that
// comes before a statement starts is lost).
class Interrupter {
 public:
  Interrupter(sqlite3* db, std::chrono::milliseconds bound)
      : m_db(db),
        m_deadline(std::chrono::steady_clock::now() + bound),
        m_thread([this, db, bound] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_done.wait_for(lock, bound, [this] { return m_stop; })) return;
          do {
            sqlite3_interrupt(db);
          } while (!m_done.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_stop; }));
        }) {
    sqlite3_progress_handler(db, 1000, &Interrupter::Past, &m_deadline);
  }
  ~Interrupter() {
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_done.notify_one();
    m_thread.join();
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  static int Past(void* deadline) {
    return std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
  }

  sqlite3* const m_db;
  std::chrono::steady_clock::time_point m_deadline;  // read by Past
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_stop = false;
  std::thread m_thread;  // last: starts once the rest is made
};

// Prepared statement of a check, finalized when it goes.
struct CheckStatement {
  sqlite3_stmt* stmt = nullptr;
  ~CheckStatement() { sqlite3_finalize(stmt); }
};

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) : m_path(path), m_failures(path) {
  CreatePrivately(path);
  int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    throw DBException("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_handler(m_db, &SqliteConnection::OnBusy, this);
  sqlite3_commit_hook(m_db, &SqliteConnection::OnCommit, this);
  try {
    // A file that is no store, or a damaged one, is named as such
    // (ServerException DatabaseCorruption): the broker refuses to start on
    // it instead of failing every call.
    Execute("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
      Execute("PRAGMA journal_mode = WAL");
      Execute("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
    }
  } catch (...) {
    sqlite3_close(m_db);
    m_db = nullptr;
    throw;
  }
}

int SqliteConnection::OnBusy(void* self, int tries) {
  auto* c = static_cast<SqliteConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) c->m_busySince = now;
  const auto left = kBusyWait - (now - c->m_busySince);
  if (c->m_held || left <= std::chrono::steady_clock::duration::zero()) {
    c->m_held = true;
    return 0;
  }
  // SQLite's own steps: short at first, for a lock held a moment.
  static const int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int last = sizeof(kStepsMs) / sizeof(kStepsMs[0]) - 1;
  const std::chrono::milliseconds step(kStepsMs[tries < last ? tries : last]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
  return 1;
}

int SqliteConnection::OnCommit(void* self) {
  static_cast<SqliteConnection*>(self)->m_held = false;
  return 0;
}

SqliteConnection::~SqliteConnection() {
  m_cache.clear();
  sqlite3_close(m_db);
}

void SqliteConnection::Execute(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteFailures::Failure failure = SqliteFailures::Of(m_db, rc);
    if (err != nullptr) failure.text = err;
    sqlite3_free(err);
    m_failures.Raise(failure, "exec", std::string());
  }
}

SqliteConnection::Integrity SqliteConnection::QuickCheck(std::chrono::milliseconds bound) {
  // Three findings are enough to name the damage; a damaged file may have
  // thousands.
  static const char kCheck[] = "PRAGMA quick_check(3)";
  Integrity out{Integrity::kIntact, {}};
  int rc = SQLITE_OK;
  std::string failure;
  {
    const Interrupter interrupter(m_db, bound);
    CheckStatement check;
    rc = sqlite3_prepare_v2(m_db, kCheck, -1, &check.stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(check.stmt)) == SQLITE_ROW) {
      rc = SQLITE_OK;
      const char* row = reinterpret_cast<const char*>(sqlite3_column_text(check.stmt, 0));
      const std::string finding = row ? row : "";
      if (finding == "ok") continue;
      out.result = Integrity::kDamaged;
      // One line per finding, under a heading naming the schema.
      std::istringstream lines(finding);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.compare(0, 3, "***") == 0) continue;
        out.detail += (out.detail.empty() ? "" : "; ") + line;
      }
    }
    if (rc != SQLITE_DONE) failure = sqlite3_errmsg(m_db);
  }
  switch (rc & 0xff) {
    case SQLITE_DONE:
      return out;
    case SQLITE_INTERRUPT:  // what was read so far was found intact, or not
      return out.result == Integrity::kDamaged ? out : Integrity{Integrity::kCutShort, {}};
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return {Integrity::kDamaged, failure};
    default:
      throw DBException("sqlite quick check failed: " + failure);
  }
}

void SqliteConnection::Commit() {
  Execute("COMMIT");
  m_failures.Committed();
}

SqlStatement& SqliteConnection::Prepared(const std::string& sql) {
  auto it = m_cache.find(sql);
  if (it == m_cache.end()) {
    it = m_cache.emplace(sql, std::make_unique<SqliteStatement>(m_db, sql, m_failures)).first;
  }
  return *it->second;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
