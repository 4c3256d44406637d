#ifndef KSTR_POLICYBROKER_SERVICE_DATASTOREPLUGIN_H
#define KSTR_POLICYBROKER_SERVICE_DATASTOREPLUGIN_H

#include <cstdint>

#include "DynamicLibrary.h"
#include "IDatastore.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

typedef PolicyDB::IDatastoreEx<5>::Type IDatastore;
typedef IDatastore* CreateDatastore_t(const utf8_string& host, std::uint16_t port);
typedef const Common::ComponentVersion* GetComponentVersion_t();

// A datastore plug-in library bound by its entry points. The library must
// outlive this object and every datastore it makes. Copyable; read-only.
class DatastorePlugIn {
 public:
  // Looks up "CreateDatastore" and "GetComponentVersion" on the library's
  // handle (SysException "dlsym(<name>)" when missing) and tests that the
  // plug-in offers the "Adapter" interface the program requires: when not,
  // logs the version report at error level and throws std::runtime_error
  // "The Arbiter Service and Adapter versions are incompatible.\n".
  explicit DatastorePlugIn(const DynamicLibrary& library);

  // A new datastore object, owned by the caller; the plug-in's exceptions
  // pass through.
  owning_ptr<IDatastore> CreateDatastore(const utf8_string& host, std::uint16_t port) const;

 private:
  CreateDatastore_t* m_CreateFunc;
};

// Calls the adapter library's "SetConnectionLimit" with `limit`; throws
// SysException "dlsym(SetConnectionLimit)" when the library has none.
void SetAdapterConnectionLimit(const DynamicLibrary& adapter, int limit);

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
