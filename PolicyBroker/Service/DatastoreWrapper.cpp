/*
 * Delays creating the datastore until it is first asked for, with test and creation under one
 * lock.
 */
#include "DatastoreWrapper.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

DatastoreWrapper::DatastoreWrapper(const DatastorePlugIn& plugIn, const utf8_string& host, std::uint16_t port)
    : m_Host(host), m_Port(port), m_PlugIn(plugIn) {}

// The cast selects the const overload, which does the work; without it this would call itself
// forever.
IDatastore& DatastoreWrapper::Datastore() { return static_cast<const DatastoreWrapper&>(*this).Datastore(); }

IDatastore& DatastoreWrapper::Datastore() const {
  Lock<Mutex> lock(m_Mutex);
  GetDatastore();
  return *m_pDatastore;
}

void DatastoreWrapper::GetDatastore() const {
  if (!m_pDatastore) m_pDatastore = m_PlugIn.CreateDatastore(m_Host, m_Port);
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
