// The PostgreSQL adapter: the policy datastore over the SQL core in the
// database "kxpolicy".

#include <atomic>
#include <memory>

#include "PostgresConnection.h"
#include "ServerException.h"
#include "SqlDatastore.h"

namespace {

using kstr::PolicyBroker::Common::ComponentVersion;
using kstr::PolicyBroker::PolicyDB::IDatastore;

const ComponentVersion::SpecDescriptor kSpecs[] = {{"Adapter", ComponentVersion::Exposed, 5, 5}};
const ComponentVersion kVersion(1, 0, 0, 1, kSpecs, kSpecs + 1);

// The core keeps one connection on which every call is serialised, so one
// connection serves any limit of at least one.
std::atomic<int> g_connectionLimit{1};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void SetConnectionLimit(int limit) { g_connectionLimit = limit; }

// Connects to "kxpolicy" at `host`:`port` and creates the schema when it is
// missing (never the database). Throws ServerException NoDatabase when the
// server cannot be reached or the database is missing.
__attribute__((visibility("default"))) IDatastore* CreateDatastore(const kstr::PolicyBroker::utf8_string& host,
                                                                   std::uint16_t port) {
  if (g_connectionLimit.load() < 1) {
    throw kstr::PolicyBroker::PolicyDB::ServerException(kstr::PolicyBroker::PolicyDB::ServerException::NoDatabase,
                                                         "the connection limit allows no connection");
  }
  return std::make_unique<kstr::PolicyBroker::PolicyDB::SqlDatastore>(
             std::make_unique<kstr::PolicyBroker::PolicyDB::PostgresConnection>(host, port))
      .release();
}

__attribute__((visibility("default"))) const ComponentVersion* GetComponentVersion() { return &kVersion; }
}
