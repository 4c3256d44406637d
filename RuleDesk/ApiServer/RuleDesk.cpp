/*
 * Fits the policy-server client frame to the API server, keeping no state of its own. The id
 * methods pass straight to the KxUniqueID singleton. SetPorts and ReserveBeforeStart both take the
 * REST port from ApiIniParameters, so the port reported on is the port held.
 */
#include "RuleDesk.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ApiIniParameters.h"
#include "ApiService.h"
#include "HttpServer.h"
#include "KxIniFile.h"
#include "KxUniqueID.h"

const KxWString POLICY_SERVICE_NAME = L"Rule Desk";
std::string CATENGINE_INI_FILEPATH = "/opt/CE/conf/KxUrlQuery.ini";
const std::string CATENGINE_PORT_PARAMNAME = "ServerPort";
const uint16_t CATENGINE_DEFAULT_PORT = 17868;

RuleDesk::RuleDesk() : PolicyServerClientApplication(POLICY_SERVICE_NAME, new ApiService()) {}

RuleDesk::~RuleDesk() = default;

const KxWString RuleDesk::GetApplicationUid() { return KxUniqueID::GetUIDInstance()->GetRuleDeskUID(); }

bool RuleDesk::SetApplicationUid(const KxWString& uid) { return KxUniqueID::GetUIDInstance()->SetRuleDeskUID(uid); }

// The argument is ignored: whatever id is stored goes, even if the caller names another.
bool RuleDesk::RemoveApplicationUid(const KxWString&) { return KxUniqueID::GetUIDInstance()->RemoveRuleDeskUID(); }

void RuleDesk::SetPorts() {
  Ports_t ports;
  ports.push_back(ApiIniParameters::itself().GetRestServerPort());
  // Opened without creating: the engine's file belongs to the engine.
  KxIniFile engineIni;
  int port = 0;
  // The range check keeps the cast to 16 bits lossless: 17999 is used, while 80 or 70000 falls
  // back to 17868.
  if (engineIni.Open(CATENGINE_INI_FILEPATH, false) && engineIni.GetInt(CATENGINE_PORT_PARAMNAME, port, 1024, 65535)) {
    ports.push_back(static_cast<uint16_t>(port));
  } else {
    ports.push_back(CATENGINE_DEFAULT_PORT);
  }
  KxServiceAppStatus::SetPorts(ports);
}

KxWString RuleDesk::GetServiceDescription() const {
  return L"REST interface for managing custom URL categories";
}

std::string RuleDesk::InstanceLockName() const { return "RuleDesk.lock"; }

std::string RuleDesk::ReserveBeforeStart() {
  const ApiIniParameters& ini = ApiIniParameters::itself();
  // A failed hold leaves as text, not as an exception; an empty string means the port is held.
  try {
    HttpServer::HoldPort(ini.GetRestServerPort(), ini.GetRestServerBindAddress());
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}
