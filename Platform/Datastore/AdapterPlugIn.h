#ifndef KSTR_POLICYDB_ADAPTERPLUGIN_H
#define KSTR_POLICYDB_ADAPTERPLUGIN_H

// What the two adapter plug-ins (one source file each) share: their version
// record and the connection limit the broker sets. Include from exactly one
// source of a plug-in.

#include <atomic>

#include "ComponentVersion.h"
#include "ServerException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace adapter_plugin {

inline const Common::ComponentVersion& Version() {
  static const Common::ComponentVersion::SpecDescriptor kSpecs[] = {
      {"Adapter", Common::ComponentVersion::Exposed, 5, 5}};
  static const Common::ComponentVersion kVersion(1, 0, 0, 1, kSpecs, kSpecs + 1);
  return kVersion;
}

// The core keeps one connection on which every call is serialised, so one
// connection serves any limit of at least one.
inline std::atomic<int>& ConnectionLimit() {
  static std::atomic<int> limit{1};
  return limit;
}

// Throws NoDatabase when the limit allows no connection at all.
inline void RequireAConnection() {
  if (ConnectionLimit().load() < 1) {
    throw ServerException(ServerException::NoDatabase, "the connection limit allows no connection");
  }
}

}  // namespace adapter_plugin
}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
