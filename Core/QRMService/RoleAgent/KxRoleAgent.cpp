/*
 * Answers which role applies to an address and user by passing the question to its role data.
 * Construction registers the agent with the registration manager and for inspection, and
 * setYourself() makes it the current agent. shutdown() ends the first registration, while the
 * destructor ends both.
 */
#include "KxRoleAgent.h"

#include <sstream>

#include "KxAgentProbe.h"
#include "KxDiagManager.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"

namespace {
const char* const kRoleAgentDisplayName = "Role Agent";
const char* const kRoleAgentInspectName = "FilteringService.Roles.RoleAgent";
}  // namespace

KxRoleAgent::KxRoleAgent() : m_lock(std::string()), m_logger("FilteringService.Roles.Lookup") {
  KxRegistrationFactory::getRegistrationManager(0)->Register(kRoleAgentDisplayName, this);
  kstr::diag::KxDiagManager::AddInspectable(kRoleAgentInspectName, this);
  KxAgentProbe::Note("KxRoleAgent", "create");
}

KxRoleAgent::~KxRoleAgent() {
  KxAgentProbe::Note("KxRoleAgent", "delete");
  kstr::diag::KxDiagManager::RemoveInspectable(kRoleAgentInspectName, this);
  // Normally gone with shutdown(); an agent never shut down must not stay
  // registered.
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kRoleAgentDisplayName, this);
  // Another agent may have taken the slot since, and it must stay installed.
  if (Slot() == this) Slot() = nullptr;
}

void KxRoleAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxRoleAgent", "setYourself");
}

void KxRoleAgent::init() {
  m_initDone = true;
  KxAgentProbe::Note("KxRoleAgent", "init");
}

// The inspection entry stays until destruction, so HandleInspection() can still be called
// afterwards, whereas PrintSelf() prints nothing from here on.
void KxRoleAgent::shutdown() {
  m_shutdown = true;
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kRoleAgentDisplayName, this);
  KxAgentProbe::Note("KxRoleAgent", "shutdown");
}

KX_ROLE_ID KxRoleAgent::lookup(const KxInetAddress& source, const KxUser& user) const {
  return m_roleData.lookup(source, user);
}

void KxRoleAgent::PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel level) {
  if (m_shutdown) return;
  PrintHeader(os, kRoleAgentDisplayName, level);
  os << "\r\n";
  // Relies on the order of the level values; for a level outside this range just the header is
  // printed.
  if (level >= eGeneral && level <= eDetails) {
    os << "m_roleData info:" << std::endl;
    m_roleData.PrintSelf(os, level);
  }
  os << "\r\n";
}

void KxRoleAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  // Asks the role data directly for full detail, bypassing the header and the shutdown check of
  // PrintSelf().
  std::ostringstream text;
  m_roleData.PrintSelf(text, eDetails);
  inspector.reportMultiLineValue("KxRoleAgent", text.str());
}
