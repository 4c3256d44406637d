/*
 * Loads the super-administrator role's categories and then those of each sub-role into the one
 * table LoadWith supplies.
 */
#include "KxCustomCategories.h"

#include "KxBrokerAgent.h"

void KxCustomCategories::Load() {
  LoadWith("KxCustomCategories", [this](KxBrokerAgent& broker, categoryMap_t& table) {
    RolePtr sa = broker.GetSARole();
    LoadCategories(sa, table);
    for (auto it = sa->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next()) LoadCategories(it.Current(), table);
  });
}
