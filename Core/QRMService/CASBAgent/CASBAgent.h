#ifndef CASBAGENT_H
#define CASBAGENT_H

#include <atomic>
#include <string>
#include "KxDisposition.h"
#include "KxServerManagerBase.h"
#include "KxAgent.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class CASBAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(CASBAgent)

  CASBAgent();
  ~CASBAgent() override;
  CASBAgent(const CASBAgent&) = delete;
  CASBAgent& operator=(const CASBAgent&) = delete;

  // The published agent, or null.
  static CASBAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  // Health of the cloud-application matching service and of its last
  // database download, as health items.
  KxHealthDataItem_t GetAgentHealthData() const;
  KxHealthDataItem_t GetDBDownloadHealthData() const;
  // Fills the cloud-application fields of both dispositions; the return code
  // is not used by the service frame.
  virtual int LookupWithEmbeddedUrl(const std::string& url, const std::string& ipAddress, KxDisposition& disp,
                                    const std::string& embeddedUrl, const std::string& embeddedIpAddress,
                                    KxDisposition& embeddedDisp, bool checkSanctionedAppMatch);

  std::atomic<bool> m_matchingServiceRunning{false};
  std::atomic<bool> m_lastDBTriggerSuccess{false};
};

#endif
