#ifndef RULEDESK_RULEDESK_H
#define RULEDESK_RULEDESK_H

#include <cstdint>
#include <string>

#include "PolicyServerClientApplication.h"

// The service name, application name and logger name of the API server.
extern const KxWString POLICY_SERVICE_NAME;
// The categorisation engine's own ini file and its port key and default.
extern std::string CATENGINE_INI_FILEPATH;  // tests may point it elsewhere
extern const std::string CATENGINE_PORT_PARAMNAME;
extern const uint16_t CATENGINE_DEFAULT_PORT;

// The API server's application object: the policy-server client frame over
// an ApiService, keeping its unique id in "kestrion.ini".
class RuleDesk : public PolicyServerClientApplication {
 public:
  RuleDesk();
  ~RuleDesk() override;

  const KxWString GetApplicationUid() override;
  bool SetApplicationUid(const KxWString& uid) override;
  bool RemoveApplicationUid(const KxWString& uid) override;
  // The REST port, then the engine's port from its own ini file (17868 when
  // that file or key is missing or not a port from 1024 to 65535).
  void SetPorts() override;
  KxWString GetServiceDescription() const override;
  // "RuleDesk.lock": one API server per working directory, whatever the
  // pid folder (its journal, logons and transaction ids live there).
  std::string InstanceLockName() const override;
  // Holds the REST port (HttpServer::HoldPort) before the start logs on,
  // writes its journal or builds a database: the cause when it is taken.
  std::string ReserveBeforeStart() override;
};

#endif
