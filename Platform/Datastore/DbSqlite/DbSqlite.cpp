// The SQLite adapter: the policy datastore over the SQL core in one file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "AdapterPlugIn.h"
#include "BasicException.h"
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

__attribute__((visibility("default"))) const ComponentVersion* GetComponentVersion() { return &plugin::Version(); }
}
