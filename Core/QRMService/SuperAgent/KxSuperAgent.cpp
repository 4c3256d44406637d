/*
 * Builds a service's agents in two passes and takes them down in two more. CreateAgents first
 * constructs and publishes all of them through Publish, then runs each init(), so an init() can
 * already reach any neighbour. The constructor sends the ports before any agent exists, and both
 * its catch block and the destructor rely on DestroyAgents, which copes with a partly built set.
 */
#include "KxSuperAgent.h"

#include <curl/curl.h>

#include <vector>

#include "CASBAgent.h"
#include "KxBrokerAgent.h"
#include "KxCatEngineAgent.h"
#include "KxCategoryAgent.h"
#include "KxHttpAgent.h"
#include "KxKeywordAgent.h"
#include "KxLogAgent.h"
#include "KxPolicyAgent.h"
#include "KxQrmServerPortConfigBase.h"
#include "KxQuotaAgent.h"
#include "KxRegistrationFactory.h"
#include "KxRoleAgent.h"
#include "KxSmartProxy.h"
#include "KxStateAgent.h"
#include "KxUniqueID.h"
#include "BasicException.h"

const char* const KxSuperAgent::kIniRegistrationName = "Ini Parameters";

namespace {

const char* const BLOCK_PAGE_ROOT = "../BlockPages";

// The slot takes ownership before setYourself() runs, so if that call throws, DestroyAgents still
// finds the agent. The returned pointer does not own it.
template <class A>
A* Publish(std::unique_ptr<A>& slot, std::unique_ptr<A> agent) {
  slot = std::move(agent);
  slot->setYourself();
  return slot.get();
}

}  // namespace

KxSuperAgent::KxSuperAgent(std::string iniFileName)
    : m_logger("FilteringService.SuperAgent"), myIniParams(std::move(iniFileName)) {
  // The ports read below come from these parameters, so the file has to be read first.
  myIniParams.readIniFile();
  myIniParams.cleanIniFile();

  KxRegistrationFactory::getRegistrationManager(
      static_cast<unsigned short>(KxQRMSvrIniParameters::getDiagServerPort()));
  KxRegistrationFactory::getRegistrationManager(0)->Register(kIniRegistrationName, &myIniParams);
  try {
    // Failure does not stop construction; the flag makes cleanup run only after a successful init.
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) m_curlInitialised = true;

    std::vector<KxQrmServerPortInfo_wt> ports(3);
    ports[0].m_portType = KxQrmServerPortInfo_wt::DIAG;
    ports[0].m_port = static_cast<uint16_t>(KxQRMSvrIniParameters::getDiagServerPort());
    ports[1].m_portType = KxQrmServerPortInfo_wt::HTTP;
    ports[1].m_port = static_cast<uint16_t>(KxQRMSvrIniParameters::getHTTPServerPort());
    ports[2].m_portType = KxQrmServerPortInfo_wt::DALT;
    ports[2].m_port = static_cast<uint16_t>(KxQRMSvrIniParameters::getTarnwellPort());
    {
      // The inner scope destroys the proxy before the agents are created.
      KxSmartProxy<KxQrmServerPortConfigBase> portConfig;
      portConfig.Init();
      portConfig->SetServerPorts(KxUniqueID::GetUIDInstance()->GetQRMServerUID(), ports);
    }
    CreateAgents();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so its three steps are
    // repeated here before the exception goes on.
    DestroyAgents();
    if (m_curlInitialised) curl_global_cleanup();
    KxRegistrationFactory::getRegistrationManager(0)->Unregister(kIniRegistrationName, &myIniParams);
    throw;
  }
}

KxSuperAgent::~KxSuperAgent() {
  DestroyAgents();
  if (m_curlInitialised) curl_global_cleanup();
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kIniRegistrationName, &myIniParams);
}

void KxSuperAgent::CreateAgents() {
  Publish(pBrokerAgent, std::make_unique<KxBrokerAgent>());
  Publish(pCASBAgent, std::make_unique<CASBAgent>());
  Publish(pCatAgent, std::make_unique<KxCategoryAgent>());
  Publish(pKeywordAgent, std::make_unique<KxKeywordAgent>());
  Publish(pLogAgent, std::make_unique<KxLogAgent>());
  Publish(pPolicyAgent, std::make_unique<KxPolicyAgent>());
  // RunsAsUnitTest() reports this flag later.
  Publish(pQuotaAgent, std::make_unique<KxQuotaAgent>(false));
  Publish(pStateAgent, std::make_unique<KxStateAgent>());
  Publish(pCatEngineAgent, std::make_unique<KxCatEngineAgent>());
  Publish(pHttpAgent, std::make_unique<KxHttpAgent>(BLOCK_PAGE_ROOT));
  Publish(pRoleAgent, std::make_unique<KxRoleAgent>());

  pBrokerAgent->init();
  pCASBAgent->init();
  pCatAgent->init();
  pKeywordAgent->init();
  pLogAgent->init();
  pPolicyAgent->init();
  pQuotaAgent->init();
  pStateAgent->init();
  pCatEngineAgent->init();
  pHttpAgent->init();
  pRoleAgent->init();
}

void KxSuperAgent::DestroyAgents() {
  // Every agent stops before any goes: a late reload or request may still
  // reach a neighbour through its itself().
  KxAgent* const order[] = {pRoleAgent.get(),      pHttpAgent.get(),      pQuotaAgent.get(),
                            pStateAgent.get(),     pCASBAgent.get(),      pCatEngineAgent.get(),
                            pPolicyAgent.get(),    pLogAgent.get(),       pKeywordAgent.get(),
                            pCatAgent.get(),       pBrokerAgent.get()};
  // Slots are null when creation stopped early. When an init() throws, agents whose own init()
  // never ran are shut down too, so shutdown() must accept that.
  for (KxAgent* agent : order) {
    if (agent == nullptr) continue;
    try {
      agent->shutdown();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Agent shutdown failed: " << kstr::ExceptionDescriptor(e));
    }
  }
  // Keep this sequence equal to the array above. Leaving it to the members' destructors would give
  // another order, with the categorisation engine before state and quota.
  pRoleAgent.reset();
  pHttpAgent.reset();
  pQuotaAgent.reset();
  pStateAgent.reset();
  pCASBAgent.reset();
  pCatEngineAgent.reset();
  pPolicyAgent.reset();
  pLogAgent.reset();
  pKeywordAgent.reset();
  pCatAgent.reset();
  pBrokerAgent.reset();
}
