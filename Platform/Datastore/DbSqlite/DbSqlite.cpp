// The SQLite adapter: the policy datastore over the SQL core in one file.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "BasicException.h"
#include "ServerException.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"

namespace {

using kstr::PolicyBroker::Common::ComponentVersion;
using kstr::PolicyBroker::PolicyDB::IDatastore;

const ComponentVersion::SpecDescriptor kSpecs[] = {{"Adapter", ComponentVersion::Exposed, 5, 5}};
const ComponentVersion kVersion(1, 0, 0, 1, kSpecs, kSpecs + 1);

// The core keeps one connection on which every call is serialised, so one
// connection serves any limit of at least one.
std::atomic<int> g_connectionLimit{1};

// Creates the file with mode 0600 when missing: the store holds secrets.
void CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw kstr::SysException("open(" + path + ")", errno);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void SetConnectionLimit(int limit) { g_connectionLimit = limit; }

// `host` is the database file's path (relative to the working directory, the
// program's own); the port is unused.
__attribute__((visibility("default"))) IDatastore* CreateDatastore(const kstr::PolicyBroker::utf8_string& host,
                                                                   std::uint16_t /*port*/) {
  if (g_connectionLimit.load() < 1) {
    throw kstr::PolicyBroker::PolicyDB::ServerException(kstr::PolicyBroker::PolicyDB::ServerException::NoDatabase,
                                                         "the connection limit allows no connection");
  }
  CreatePrivateFile(host);
  return std::make_unique<kstr::PolicyBroker::PolicyDB::SqlDatastore>(
             std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(host))
      .release();
}

__attribute__((visibility("default"))) const ComponentVersion* GetComponentVersion() { return &kVersion; }
}
