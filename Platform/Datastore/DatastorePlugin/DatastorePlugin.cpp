// The remote datastore plug-in: the policy store of a broker in another
// process, reached over TLS. Its trust file is "kestrion.ini" [PolicyServer]
// BrokerTrustFile.

#include <memory>

#include "AdapterPlugIn.h"
#include "KxIniParameters.h"
#include "RemoteDatastore.h"

namespace {

namespace plugin = kstr::PolicyBroker::PolicyDB::adapter_plugin;
using kstr::PolicyBroker::Common::ComponentVersion;
using kstr::PolicyBroker::PolicyDB::IDatastore;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) IDatastore* CreateDatastore(const kstr::PolicyBroker::utf8_string& host,
                                                                   std::uint16_t port) {
  std::string trustFile;
  KxIniParameters().GetBrokerTrustFile(trustFile);
  return kstr::PolicyBroker::PolicyDB::RemoteDatastore::Create(host, port, trustFile).release();
}

__attribute__((visibility("default"))) const ComponentVersion* GetComponentVersion() { return &plugin::Version(); }
}
