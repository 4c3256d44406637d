#ifndef KXSUPERAGENT_H
#define KXSUPERAGENT_H

#include <memory>
#include <string>

#include "KxLogger.h"
#include "KxQRMSvrIniParameters.h"

class KxBrokerAgent;
class CASBAgent;
class KxCategoryAgent;
class KxKeywordAgent;
class KxLogAgent;
class KxPolicyAgent;
class KxQuotaAgent;
class KxStateAgent;
class KxCatEngineAgent;
class KxHttpAgent;
class KxRoleAgent;

// Owns the service's ini parameters and its eleven agents. Construction
// reads and cleans the ini file, registers the parameters for diagnostics
// ("Ini Parameters"), initialises libcurl, sends this server's ports with its
// unique id to the server-port configuration service, then creates and
// publishes every agent (broker, cloud-application, category, keyword, log,
// policy, quota, state, categorisation-engine, HTTP, role) and initialises
// them in that order. Destruction shuts them all down, then deletes them, in
// the order role, HTTP, quota, state, cloud-application,
// categorisation-engine, policy, log, keyword, category, broker.
//
// A failing step throws out of the constructor after undoing what was done:
// agents already made are shut down and deleted and the registration goes.
// Callers reach agents through their own itself(), never through this
// object. Built and destroyed on one thread; no lock.
class KxSuperAgent {
 public:
  explicit KxSuperAgent(std::string iniFileName);
  ~KxSuperAgent();
  KxSuperAgent(const KxSuperAgent&) = delete;
  KxSuperAgent& operator=(const KxSuperAgent&) = delete;

  static const char* const kIniRegistrationName;  // "Ini Parameters"

 private:
  void CreateAgents();
  void DestroyAgents();

  kstr::diag::KxLogger m_logger;
  KxQRMSvrIniParameters myIniParams;
  bool m_curlInitialised = false;
  std::unique_ptr<KxBrokerAgent> pBrokerAgent;
  std::unique_ptr<CASBAgent> pCASBAgent;
  std::unique_ptr<KxCategoryAgent> pCatAgent;
  std::unique_ptr<KxKeywordAgent> pKeywordAgent;
  std::unique_ptr<KxLogAgent> pLogAgent;
  std::unique_ptr<KxPolicyAgent> pPolicyAgent;
  std::unique_ptr<KxQuotaAgent> pQuotaAgent;
  std::unique_ptr<KxStateAgent> pStateAgent;
  std::unique_ptr<KxCatEngineAgent> pCatEngineAgent;
  std::unique_ptr<KxHttpAgent> pHttpAgent;
  std::unique_ptr<KxRoleAgent> pRoleAgent;
};

#endif
