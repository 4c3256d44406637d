/*
 * Keeps the program's version record, built during static initialisation, and exports it and its
 * text forms under C names.
 */
#include "Version.h"

#include <memory>

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using Common::ComponentVersion;

const ComponentVersion::SpecDescriptor g_MySpecs[2] = {
    {"SOAP", ComponentVersion::Exposed, 1, 2},
    {"Adapter", ComponentVersion::Required, 5, 5},
};

// _GetVersion and _GetBuild repeat these numbers as text, so 8.5.3 and 13 must be changed in both
// places.
const std::unique_ptr<ComponentVersion> g_pMyVersion =
    std::make_unique<ComponentVersion>(8, 5, 3, 13, g_MySpecs, g_MySpecs + 2);

}  // namespace

const Common::ComponentVersion* GetComponentVersion() { return g_pMyVersion.get(); }

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

extern "C" {

const kstr::PolicyBroker::Common::ComponentVersion* GetComponentVersion() {
  // The qualified name reaches the C++ function; unqualified, this would call itself.
  return kstr::PolicyBroker::Service::GetComponentVersion();
}
const char* _GetVersion() { return "8.5.3"; }
const char* _GetBuild() { return "13"; }
const char* _GetDescription() { return "Kestrion Arbiter Service"; }
const char* _GetProductName() { return "Kestrion Policy Broker"; }
}
