#ifndef KXCATEGORYAGENT_H
#define KXCATEGORYAGENT_H

#include <vector>
#include "KxUrl.h"
#include "cKXCategory.h"
#include "KxAgent.h"
#include "KxDALTConnection.h"
#include "KxEmbeddedUrl.h"
#include "KxMTU.h"
#include "KxSingleton.h"

// The category agent's shell: its place in the service's life (publish,
// init, shutdown), what the service frame calls of it, and what the
// database's section loaders hand it (embedded-URL matcher, multi-term rule
// engine); the agent's own work comes with its subsystem. Deleting the
// published agent clears itself().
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

  // Hands the rule sets to the engine, which exchanges them with the sets it
  // holds.
  void SetMTUData(KxMTU::mtuSets_t& sets) { m_mtu.Load(sets); }
  const KxMTU& GetMTU() const { return m_mtu; }

  KxEmbeddedUrl m_embeddedUrl;

 private:
  KxMTU m_mtu;
};

#endif
