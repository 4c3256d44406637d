// The PostgreSQL adapter: the policy datastore over the SQL core in the
// database "kxpolicy".

#include <memory>

#include "AdapterPlugIn.h"
#include "PostgresConnection.h"
#include "SqlDatastore.h"

namespace plugin = kstr::PolicyBroker::PolicyDB::adapter_plugin;

extern "C" {

__attribute__((visibility("default"))) void SetConnectionLimit(int limit) { plugin::ConnectionLimit() = limit; }

// Connects to "kxpolicy" at `host`:`port` and creates the schema when it is
// missing (never the database). Throws ServerException NoDatabase when the
// server cannot be reached or the database is missing.
__attribute__((visibility("default"))) kstr::PolicyBroker::PolicyDB::IDatastore* CreateDatastore(
    const kstr::PolicyBroker::utf8_string& host, std::uint16_t port) {
  plugin::RequireAConnection();
  return std::make_unique<kstr::PolicyBroker::PolicyDB::SqlDatastore>(
             std::make_unique<kstr::PolicyBroker::PolicyDB::PostgresConnection>(host, port))
      .release();
}

__attribute__((visibility("default"))) const kstr::PolicyBroker::Common::ComponentVersion* GetComponentVersion() {
  return &plugin::Version();
}
}
