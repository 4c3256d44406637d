#ifndef KSTR_POLICYBROKER_SERVICE_DATASTOREWRAPPER_H
#define KSTR_POLICYBROKER_SERVICE_DATASTOREWRAPPER_H

#include <cstdint>

#include "DatastorePlugIn.h"
#include "Mutex.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Makes the one datastore object on first use and hands it out. Thread-safe:
// concurrent first calls create exactly one object; a creation that throws
// leaves none, and the next call tries again. Callers use the returned object
// concurrently and without this lock.
class DatastoreWrapper {
 public:
  DatastoreWrapper(const DatastorePlugIn& plugIn, const utf8_string& host, std::uint16_t port);
  DatastoreWrapper(const DatastoreWrapper&) = delete;
  DatastoreWrapper& operator=(const DatastoreWrapper&) = delete;

  IDatastore& Datastore();
  IDatastore& Datastore() const;

 private:
  void GetDatastore() const;  // with m_Mutex held

  const utf8_string m_Host;
  const std::uint16_t m_Port;
  const DatastorePlugIn m_PlugIn;
  mutable Mutex m_Mutex;
  mutable owning_ptr<IDatastore> m_pDatastore;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
