#ifndef KXCATEGORYAGENT_H
#define KXCATEGORYAGENT_H

#include "KxEmbeddedUrl.h"
#include "KxMTU.h"
#include "KxSingleton.h"

// The category agent, in the least form that the database's section loaders
// need: the single agent (itself(), set by whoever creates it), its
// embedded-URL matcher and its multi-term rule engine. The agent's own build
// replaces this class.
class KxCategoryAgent {
 public:
  KX_SINGLETON_SLOT(KxCategoryAgent)

  // The agent, or null before one was set.
  static KxCategoryAgent* itself() { return Slot(); }
  static void setYourself(KxCategoryAgent* agent) { Slot() = agent; }

  // Hands the rule sets to the engine, which exchanges them with the sets it
  // holds.
  void SetMTUData(KxMTU::mtuSets_t& sets) { m_mtu.Load(sets); }
  const KxMTU& GetMTU() const { return m_mtu; }

  KxEmbeddedUrl m_embeddedUrl;

 private:
  KxMTU m_mtu;
};

#endif
