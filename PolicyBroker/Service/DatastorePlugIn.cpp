/*
 * Binds a datastore library's entry points and turns the raw pointers its factory returns into
 * owned ones. The constructor does all the checking, so CreateDatastore runs only on an object
 * whose library passed the version test. The connection limit goes through a separate free
 * function that needs no such object.
 */
#include "DatastorePlugIn.h"

#include <sstream>
#include <stdexcept>

#include "LoggerFactory.h"
#include "SysFunctions.h"
#include "Version.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

typedef Logger::LoggerFactory<DatastorePlugIn> Log;
const diag::KxLogger& s_logger = Log::GetLogger();

const char kIncompatible[] = "The Arbiter Service and Adapter versions are incompatible.\n";

}  // namespace

// The initializer runs before the body, so a library lacking both entry points is reported for
// CreateDatastore.
DatastorePlugIn::DatastorePlugIn(const DynamicLibrary& library)
    : m_CreateFunc(library.GetFunction<CreateDatastore_t>("CreateDatastore")) {
  const Common::ComponentVersion* theirs =
      library.GetFunction<GetComponentVersion_t>("GetComponentVersion")();
  const Common::ComponentVersion* mine = Service::GetComponentVersion();
  std::ostringstream report;
  report << "\nArbiter Service Version:\n" << *mine << "\n"
         << SystemToUTF8(library.GetFileName()) << " Version:\n" << *theirs;
  // The broker's requirement is tested against the library's version, not the reverse.
  if (!mine->ReqMatches("Adapter", *theirs)) {
    DIAG_LOG(s_logger, diag::LV_ERROR, report.str() << kIncompatible);
    throw std::runtime_error(kIncompatible);
  }
  DIAG_LOG(s_logger, diag::LV_DEBUG, report.str());
}

owning_ptr<IDatastore> DatastorePlugIn::CreateDatastore(const utf8_string& host, std::uint16_t port) const {
  return owning_ptr<IDatastore>(m_CreateFunc(host, port));
}

void SetAdapterConnectionLimit(const DynamicLibrary& adapter, int limit) {
  typedef void SetConnectionLimit_t(int);
  adapter.GetFunction<SetConnectionLimit_t>("SetConnectionLimit")(limit);
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
