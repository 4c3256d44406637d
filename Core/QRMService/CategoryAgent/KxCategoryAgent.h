#ifndef KXCATEGORYAGENT_H
#define KXCATEGORYAGENT_H

#include <vector>
#include "KxUrl.h"
#include "cKXCategory.h"
#include "KxAgent.h"
#include "KxDALTConnection.h"
#include "KxSingleton.h"

// The agent's shell: its place in the service's life (publish, init,
// shutdown) and what the service frame calls of it; the agent's own work
// comes with its subsystem. Deleting the published agent clears itself().
class KxCategoryAgent : public KxAgent {
 public:
  KX_SINGLETON_SLOT(KxCategoryAgent)

  KxCategoryAgent();
  ~KxCategoryAgent() override;
  KxCategoryAgent(const KxCategoryAgent&) = delete;
  KxCategoryAgent& operator=(const KxCategoryAgent&) = delete;

  // The published agent, or null.
  static KxCategoryAgent* itself() { return Slot(); }

  void setYourself() override;
  void init() override;
  void shutdown() override;

  static unsigned short s_MessageBoardsAndClubsCatNumber;

  // Cancels a running database transfer (none without a transfer timer).
  virtual void cancelTransfer() {}
  // True when a forced download was asked for (and then forgets it).
  virtual bool dbUpgradeNeeded() { return false; }
  virtual void upgradeDatabase() {}
  // Appends the categories of the URL for the role, in decision order; fills
  // the embedded URL and the three flags. `connection` may be null.
  virtual void lookup(KxUrl& urlIn, std::vector<cKXCategory>& categories, KxUrl& embeddedUrlIn, bool& isSafeSearch,
                      bool& isRecommendRealTimeContentScan, bool& isSecurityOverride, unsigned int roleId,
                      KxDALTConnection* connection);
};

#endif
