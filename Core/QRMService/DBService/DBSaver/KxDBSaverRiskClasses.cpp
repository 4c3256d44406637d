/*
 * Brings the root role's risk classes and their category links into line with the list loaded from
 * the database. The broker's classes are first copied into the same record type, both sides are
 * sorted and compared, and the differences are applied as deletions, then additions, then edits.
 * An edit also touches the first sub-role, the main role, whose own links override the root's:
 * they are adjusted so that it neither loses a category the root gives up nor regains one it had
 * withdrawn. All changes go through the caller's view.
 */
#include "KxDBSaverRiskClasses.h"

#include <algorithm>
#include <map>

#include "KxCompareVectors.h"
#include "KxDBSaverText.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;
using kstr::PolicyBroker::CollectionPtr;

void KxDBSaverRiskClasses::Save(kstr::PolicyBroker::IViewPtr view) {
  IRolePtr root = RootRoleOf(*view);
  if (m_logger.isEnabled(LV_DEBUG)) {
    DIAG_LOG(m_logger, LV_DEBUG, "\nBefore processing Risk Classes");
    Print(*view);
  }
  // An empty list counts as nothing to load. Without this exit the comparison would find each
  // existing class missing from the database and delete it.
  if (m_riskClasses.empty()) {
    DIAG_LOG(m_logger, LV_DEBUG, "DB Risk Classes list is empty.  Leaving all existing risk class info alone.");
    return;
  }
  SaveRiskClasses(*view, root);
  if (m_logger.isEnabled(LV_DEBUG)) {
    DIAG_LOG(m_logger, LV_DEBUG, "\nFinal Risk Class Result");
    Print(*view);
  }
}

void KxDBSaverRiskClasses::SaveRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& root) {
  ValueClasses_wt om;
  GetOmRiskClasses(root, om);
  CompareAndUpdateRiskClasses(m_riskClasses, om, view, root);
}

// Works in two passes: one record per class, then the role's own links sorted into those records.
// A class without links keeps an empty category list.
void KxDBSaverRiskClasses::GetOmRiskClasses(const IRolePtr& role, ValueClasses_wt& out) const {
  CollectionPtr<MXE::IRiskClass> classes = role->GetRiskClasses();
  for (auto it = classes->GetIterator(); !it.AtEnd(); it.Next()) {
    ValueClass_wt r;
    // The records hold 16-bit IDs, so broker IDs must lie between 0 and 65535 to survive the cast.
    r.id = static_cast<std::uint16_t>(it.Current()->GetExternalID());
    r.name = it.Current()->GetLocName();
    r.description = it.Current()->GetLocDescription();
    out.push_back(std::move(r));
  }
  MXE::CatToRCCollectionPtr links = role->GetCatToRCs();
  for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
    ICatToRCPtr link = it.Current();
    ICategoryPtr category = link->GetCategory();
    // The database does not list categories added through the API. If class 1 held 10 and the API
    // category 14 while the database gave {10}, counting 14 would make the class look edited, and
    // UpdateRiskClasses would remove that link as lost.
    if (category->IsAddedByAPI()) continue;
    const std::uint16_t id = static_cast<std::uint16_t>(link->GetRiskClass()->GetExternalID());
    auto record = std::find_if(out.begin(), out.end(), [id](const ValueClass_wt& r) { return r.id == id; });
    if (record != out.end()) record->categories.push_back(static_cast<std::uint16_t>(category->GetExternalID()));
  }
}

void KxDBSaverRiskClasses::CompareAndUpdateRiskClasses(ValueClasses_wt& db, ValueClasses_wt& om,
                                                       const kstr::PolicyBroker::IView& view, const IRolePtr& role) {
  // The full comparison looks at category lists as sequences, so {11, 10} and {10, 11} would
  // differ without sorting. This reorders the lists in the caller's vectors, including
  // m_riskClasses.
  for (ValueClass_wt& r : om) std::sort(r.categories.begin(), r.categories.end());
  for (ValueClass_wt& r : db) std::sort(r.categories.begin(), r.categories.end());
  if (m_logger.isEnabled(LV_DEBUG)) {
    Print("\nOMRiskClasses - In CompareAndUpdateRiskClasses()", om);
    Print("\nm_riskClasses - In CompareAndUpdateRiskClasses()", db);
  }
  ValueClasses_wt added, deleted, edited;
  // The order of the first two arguments decides the direction: classes found only in db come back
  // as added, those found only in om as deleted. The edited records carry the database's values.
  KxCompareVectors(om, db, &compareRiskClass, &compareRiskClassIdNameDescOnly, added, deleted, edited);
  DeleteRiskClasses(role, deleted);
  AddRiskClasses(view, role, added);
  // om goes along as the state before the save, because the role itself has already been changed
  // by the two steps above.
  UpdateRiskClasses(view, role, edited, om);
}

void KxDBSaverRiskClasses::DeleteRiskClasses(const IRolePtr& role, const ValueClasses_wt& list) const {
  if (list.empty()) return;
  if (m_logger.isEnabled(LV_DEBUG)) Print("\nriskClassDeleted - In DeleteRiskClasses", list);
  for (const ValueClass_wt& r : list) {
    IRiskClassPtr riskClass = FindRiskClassById(role, r.id);
    if (!riskClass) continue;
    // Links go first, in this role and all roles below it, so that none is left pointing at a
    // deleted class.
    RemoveCatToRcForAllRoles(role, riskClass);
    riskClass->Delete();
  }
}

void KxDBSaverRiskClasses::AddRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& role,
                                          const ValueClasses_wt& list) const {
  if (list.empty()) return;
  if (m_logger.isEnabled(LV_DEBUG)) Print("\nriskClassAdded - In AddRiskClasses", list);
  role->Checkout();
  for (const ValueClass_wt& r : list) {
    IRiskClassPtr riskClass = role->AddRiskClass(r.name, r.id);
    riskClass->SetLocDescription(r.description);
    for (std::uint16_t id : r.categories) {
      // A category ID unknown to the view is skipped, and the class is still created with its
      // other links.
      if (ICategoryPtr category = FindCategoryPointerGivenExternalId(view, id)) role->SetCatToRC(*category, *riskClass);
    }
  }
}

void KxDBSaverRiskClasses::UpdateRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& role,
                                             const ValueClasses_wt& edited, const ValueClasses_wt& om) const {
  if (edited.empty()) return;
  if (m_logger.isEnabled(LV_DEBUG)) Print("\nriskClassEdited - In UpdateRiskClasses", edited);
  for (const ValueClass_wt& record : edited) {
    IRiskClassPtr riskClass = FindRiskClassById(role, record.id);
    if (!riskClass) continue;
    riskClass->Checkout();
    // An edit may concern the categories alone, so texts are written only where they differ.
    if (riskClass->GetLocDescription().Compare(record.description) != 0) {
      riskClass->SetLocDescription(record.description);
    }
    if (riskClass->GetLocName().Compare(record.name) != 0) riskClass->SetLocName(record.name);
    auto before = std::find_if(om.begin(), om.end(), [&](const ValueClass_wt& r) { return r.id == record.id; });
    if (before == om.end()) continue;

    // The parameters are const, so the lists are copied before sorting; set_difference needs
    // sorted input. With now {10, 11} and was {10, 12}, gained is {11} and lost is {12}.
    ShortVec_wt now = record.categories, was = before->categories;
    std::sort(now.begin(), now.end());
    std::sort(was.begin(), was.end());
    ShortVec_wt gained, lost;
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(gained));
    std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(lost));

    // Both roles are checked out before their links change. This also happens when only a text
    // differs and both lists are empty.
    role->Checkout();
    IRolePtr main = MainRole(role);
    if (main) main->Checkout();
    // A main role without its own link for the pair simply inherits the root's new one. This is
    // the one case in which its effective membership changes.
    for (std::uint16_t id : gained) {
      ICategoryPtr category = FindCategoryPointerGivenExternalId(view, id);
      if (!category) continue;
      role->SetCatToRC(*category, *riskClass);
      if (!main) continue;
      // The main role's override is redundant now, unless it withdrew the pair.
      if (ICatToRCPtr own = FindCatToRc(main, category, riskClass)) {
        if (own->IsSet()) {
          main->RemoveCatToRC(*own);
        } else {
          // The withdrawal is written again so that it still holds now that the root has the pair.
          main->UnsetCatToRC(*category, *riskClass);
        }
      }
    }
    for (std::uint16_t id : lost) {
      ICategoryPtr category = FindCategoryPointerGivenExternalId(view, id);
      if (!category) continue;
      if (ICatToRCPtr link = FindCatToRc(role, category, riskClass)) role->RemoveCatToRC(*link);
      if (!main) continue;
      // The main role keeps its membership unless it had withdrawn the pair.
      if (CurrentStateForRC(main, riskClass, category) == eUnset) {
        // The lookup can't return null here, since eUnset is reported only for a link that exists.
        // With the root's link gone there is nothing left to withdraw.
        main->RemoveCatToRC(*FindCatToRc(main, category, riskClass));
      } else {
        // Covers eSet and eRemoved alike: a membership that was inherited until now becomes the
        // main role's own link.
        main->SetCatToRC(*category, *riskClass);
      }
    }
  }
}

// UpdateRiskClasses calls this once per edited class, so the flag limits the warning to one per
// saver. It is mutable because the method is const.
KxDBSaverRiskClasses::IRolePtr KxDBSaverRiskClasses::MainRole(const IRolePtr& root) const {
  CollectionPtr<MXE::IRole> subRoles = root->GetSubRoles();
  auto first = subRoles->GetIterator();
  if (!first.AtEnd()) return first.Current();
  if (!m_warnedNoSubRole) {
    DIAG_LOG(m_logger, LV_WARN, "The root role has no sub-role: risk-class changes are written in it alone");
    m_warnedNoSubRole = true;
  }
  return IRolePtr();
}

// Recurses through the whole tree of sub-roles and checks out each role, whether or not it has a
// link to the class.
void KxDBSaverRiskClasses::RemoveCatToRcForAllRoles(const IRolePtr& role, const IRiskClassPtr& riskClass) const {
  role->Checkout();
  bool restart = true;
  while (restart) {
    restart = false;
    // The links are fetched anew after each removal instead of walking on through a collection
    // that has just changed. Three matching links take four passes, the last of which finds
    // nothing and ends the loop.
    MXE::CatToRCCollectionPtr links = role->GetCatToRCs();
    for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetRiskClass().get() != riskClass.get()) continue;
      role->RemoveCatToRC(*it.Current());
      restart = true;
      break;
    }
  }
  CollectionPtr<MXE::IRole> subRoles = role->GetSubRoles();
  for (auto it = subRoles->GetIterator(); !it.AtEnd(); it.Next()) RemoveCatToRcForAllRoles(it.Current(), riskClass);
}

// Looks only at the role's own links, set or unset, not at inherited ones. Class and category are
// matched by address, so they must come from the same view as the role.
KxDBSaverRiskClasses::ICatToRCPtr KxDBSaverRiskClasses::FindCatToRc(const IRolePtr& role, const ICategoryPtr& category,
                                                                    const IRiskClassPtr& riskClass) {
  MXE::CatToRCCollectionPtr links = role->GetCatToRCs();
  for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetRiskClass().get() == riskClass.get() && it.Current()->GetCategory().get() == category.get()) {
      return it.Current();
    }
  }
  return ICatToRCPtr();
}

KxDBSaverRiskClasses::RCState KxDBSaverRiskClasses::CurrentStateForRC(const IRolePtr& role,
                                                                      const IRiskClassPtr& riskClass,
                                                                      const ICategoryPtr& category) {
  ICatToRCPtr link = FindCatToRc(role, category, riskClass);
  // eRemoved only says that the role has no link of its own; it may still inherit the pair from
  // the root.
  if (!link) return eRemoved;
  return link->IsSet() ? eSet : eUnset;
}

KxDBSaverRiskClasses::ICategoryPtr KxDBSaverRiskClasses::FindCategoryPointerGivenExternalId(
    const kstr::PolicyBroker::IView& view, std::int32_t id) {
  // Searches the categories of the whole view, not those of one role, and gives null when the ID
  // is unknown.
  CollectionPtr<MXE::ICategory> all = view.GetAllObjects<MXE::ICategory>();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == id) return it.Current();
  }
  return ICategoryPtr();
}

KxDBSaverRiskClasses::IRiskClassPtr KxDBSaverRiskClasses::FindRiskClassById(const IRolePtr& role, std::int32_t id) {
  // Unlike the category lookup, this searches only the classes of the given role.
  CollectionPtr<MXE::IRiskClass> all = role->GetRiskClasses();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == id) return it.Current();
  }
  return IRiskClassPtr();
}

void KxDBSaverRiskClasses::Print(const std::string& title, const ValueClasses_wt& list) const {
  DIAG_LOG(m_logger, LV_DEBUG, title);
  for (const ValueClass_wt& r : list) {
    std::string line = "  " + std::to_string(r.id) + "  " + kxdbsaver::EnglishName(r.name) + "  " +
                       kxdbsaver::EnglishName(r.description) + "\n    ";
    for (std::uint16_t c : r.categories) {
      line += ' ';  // not " " + ...: GCC 12 warns falsely (-Wrestrict) on that at -O2
      line += std::to_string(c);
    }
    DIAG_LOG(m_logger, LV_DEBUG, line);
  }
}

void KxDBSaverRiskClasses::Print(const kstr::PolicyBroker::IView& view) const {
  IRolePtr root = RootRoleOf(view);
  // The first list shows the root's own links without API categories, the second the links in
  // effect for the first sub-role. Without a sub-role the second list is left out.
  ValueClasses_wt rootClasses;
  GetOmRiskClasses(root, rootClasses);
  Print("\nKestrion Risk Classes", rootClasses);

  CollectionPtr<MXE::IRole> subRoles = root->GetSubRoles();
  auto first = subRoles->GetIterator();
  if (first.AtEnd()) return;
  IRolePtr main = first.Current();
  std::map<std::int32_t, ValueClass_wt> byClass;
  MXE::CatToRCCollectionPtr effective = WebFilteringOf(view)->GetEffectiveCatToRCs(*main);
  for (auto it = effective->GetIterator(); !it.AtEnd(); it.Next()) {
    IRiskClassPtr riskClass = it.Current()->GetRiskClass();
    // The first link of a class creates its record and later ones add their category to it.
    // Classes are found through links only, so one without categories does not appear in this
    // list. The map puts them in order of ID.
    ValueClass_wt& r = byClass[riskClass->GetExternalID()];
    r.id = static_cast<std::uint16_t>(riskClass->GetExternalID());
    r.name = riskClass->GetLocName();
    r.description = riskClass->GetLocDescription();
    r.categories.push_back(static_cast<std::uint16_t>(it.Current()->GetCategory()->GetExternalID()));
  }
  ValueClasses_wt mainClasses;
  for (auto& entry : byClass) mainClasses.push_back(std::move(entry.second));
  Print("\nSA Risk Classes", mainClasses);
}
