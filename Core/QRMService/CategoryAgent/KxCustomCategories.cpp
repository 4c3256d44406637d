#include "KxCustomCategories.h"

#include "KxBrokerAgent.h"
#include "Mutex.h"

void KxCustomCategories::Load() {
  categoryMap_t table;
  KxBrokerAgent& broker = KxBrokerAgent::itself();
  kstr::Lock<kstr::Mutex> view(broker.GetViewLock());
  try {
    RolePtr sa = broker.GetSARole();
    LoadCategories(sa, table);
    for (auto it = sa->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next()) LoadCategories(it.Current(), table);
    Install(table);
  } catch (const std::exception& ex) {
    ReportLoadFailure(ex, "KxCustomCategories");
  }
}
