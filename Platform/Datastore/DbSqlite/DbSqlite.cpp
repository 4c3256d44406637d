// The SQLite adapter: the policy datastore over the SQL core in one file.

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "AdapterPlugIn.h"
#include "BasicException.h"
#include "ServerException.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"

namespace {

namespace plugin = kstr::PolicyBroker::PolicyDB::adapter_plugin;
using kstr::PolicyBroker::Common::ComponentVersion;
using kstr::PolicyBroker::PolicyDB::IDatastore;

// Creates the file with mode 0600 when missing: the store holds secrets.
void CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw kstr::SysException("open(" + path + ")", errno);
  }
}

// How long the start's check may read the store. SQLite's quick check read
// a 560 MB store with its file cached in 1.7-1.9 s; a start waits 10 s at
// most, so a store of a few GB is checked whole, and a larger one (or one on
// a slow disk) in part rather than holding the start for minutes.
constexpr std::chrono::seconds kCheckBound(10);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void SetConnectionLimit(int limit) { plugin::ConnectionLimit() = limit; }

// `host` is the database file's path (relative to the working directory, the
// program's own); the port is unused.
__attribute__((visibility("default"))) IDatastore* CreateDatastore(const kstr::PolicyBroker::utf8_string& host,
                                                                   std::uint16_t /*port*/) {
  plugin::RequireAConnection();
  CreatePrivateFile(host);
  return std::make_unique<kstr::PolicyBroker::PolicyDB::SqlDatastore>(
             std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(host))
      .release();
}

// The broker's check of the store at start, before CreateDatastore: throws
// ServerException DatabaseCorruption naming the file when SQLite's quick
// check finds it damaged (or no database); sets `warning` to a line to log
// when the check could not read the whole store within its bound ("" when it
// did). A missing file is made, empty.
__attribute__((visibility("default"))) void CheckDatastore(const kstr::PolicyBroker::utf8_string& host,
                                                           std::uint16_t /*port*/, std::string& warning) {
  using kstr::PolicyBroker::PolicyDB::ServerException;
  using kstr::PolicyBroker::PolicyDB::SqliteConnection;
  warning.clear();
  CreatePrivateFile(host);
  SqliteConnection store(host);
  const SqliteConnection::Integrity found = store.QuickCheck(kCheckBound);
  char* resolved = ::realpath(host.c_str(), nullptr);
  const std::string file = resolved ? resolved : host;
  std::free(resolved);
  if (found.result == SqliteConnection::Integrity::kDamaged) {
    throw ServerException(ServerException::DatabaseCorruption,
                          "the policy store " + file + " is damaged (SQLite's quick check: " + found.detail + ")");
  }
  if (found.result == SqliteConnection::Integrity::kCutShort) {
    struct stat st = {};
    const long long megabytes = ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size >> 20) : -1;
    warning = "The policy store " + file + " (" + std::to_string(megabytes) + " MB) was checked for " +
              std::to_string(kCheckBound.count()) +
              " s only, the bound of a start: damage in the part not read is found only when a call reads it. "
              "Check it whole with the broker stopped: sqlite3 -readonly " + file + " \"PRAGMA quick_check\"";
  }
}

__attribute__((visibility("default"))) const ComponentVersion* GetComponentVersion() { return &plugin::Version(); }
}
