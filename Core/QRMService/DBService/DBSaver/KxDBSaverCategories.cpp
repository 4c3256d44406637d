/*
 * Brings the broker's categories in line with the database list inside the caller's view. Save
 * drops the empty positions, reads the broker's own records through LoadCategories, lets
 * KxCompareVectors split the two lists and applies the additions, edits and deletions in that
 * order. The view is kept in m_pView, which FindCategory searches, so Save has to set it before
 * the other steps run. A new category also gets a disposition in the root role, its first sub-role
 * and that one's sub-roles, derived from its initialDisp.
 */
#include "KxDBSaverCategories.h"

#include "BasicException.h"
#include "IRole.h"
#include "KxCompareVectors.h"
#include "KxDBSaverText.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;
using kstr::PolicyBroker::CollectionPtr;

namespace {

// The root role's dispositions are matched and created with the first value, those of the roles
// beneath it with the second.
const MXE::BandwidthOptimization kRootBandwidth(MXE::BandwidthOptimization::None, true, 50);
const MXE::BandwidthOptimization kSubRoleBandwidth(MXE::BandwidthOptimization::None, false, 0);

// Code 3 gives Continue, for example, while 1 or 9 falls to the default, so an unknown code blocks
// rather than permits.
MXE::CategoryDisposition::Action ActionOf(std::uint16_t initialDisp) {
  switch (initialDisp) {
    case 2:
      return MXE::CategoryDisposition::Quota;
    case 3:
      return MXE::CategoryDisposition::Continue;
    case 4:
      return MXE::CategoryDisposition::Permit;
    default:  // BLOCK 0, and the codes without a meaning
      return MXE::CategoryDisposition::Block;
  }
}

// Compares the values one by one; FindMatchingDisposition relies on it to tell whether an existing
// disposition can be shared.
bool SameBandwidth(const MXE::BandwidthOptimization& a, const MXE::BandwidthOptimization& b) {
  return a.GetLimit() == b.GetLimit() && a.GetUseDefaultBandwidth() == b.GetUseDefaultBandwidth() &&
         a.GetBlockType() == b.GetBlockType();
}

}  // namespace

void KxDBSaverCategories::Save(kstr::PolicyBroker::IViewPtr view) {
  // Set first because FindCategory, used by the add and update steps, searches this view.
  m_pView = view;
  // The database lists categories by position and marks a position without
  // one 65535: such a record is no category, and is never added.
  CategoryList_wt database;
  database.reserve(m_categories.size());
  for (const Category_wt& c : m_categories) {
    if (c.categoryNumber != kEmptyPosition) database.push_back(c);
  }
  // Checked before any broker read: an empty list never touches the broker.
  if (database.empty()) {
    // Returning here also protects the broker's categories: compared with an empty list, each
    // loaded one would come out as deleted.
    DIAG_LOG(m_logger, LV_WARN, "Database Cateogry list is empty.");
    return;
  }
  IRolePtr root = RootRoleOf(*m_pView);

  CategoryList_wt existing;
  LoadCategories(root, existing);
  CategoryList_wt added, deleted, edited;
  // The broker's list goes first, which makes `added` the records found in the database alone and
  // `edited` the database's version of a changed record.
  KxCompareVectors(existing, database, &compareCategory, &compareCategoryLite, added, deleted, edited);
  if (m_logger.isEnabled(LV_DEBUG)) {
    Print("Existing Categories", existing);
    Print("Database Categories", database);
  }
  // Additions run before edits so that an existing category can be moved under a parent that is
  // new in this save. Deletions run last, after edits have moved categories away from a parent
  // that is about to go.
  if (!added.empty()) AddCategories(root, added);
  if (!edited.empty()) UpdateCategories(root, edited);
  if (!deleted.empty()) DeleteCategories(root, deleted);
}

void KxDBSaverCategories::LoadCategories(const IRolePtr& role, CategoryList_wt& out) const {
  CollectionPtr<MXE::ICategory> categories = role->GetCategories();
  for (auto it = categories->GetIterator(); !it.AtEnd(); it.Next()) {
    ICategoryPtr c = it.Current();
    // Left out of the comparison, so a category added over the API can turn up in neither
    // `deleted` nor `edited`.
    if (c->IsAddedByAPI()) continue;
    out.push_back(RecordOf(*c));
  }
}

// Builds a broker category in the database's record form so that the two can be compared. No
// parent becomes 0, the value that AddCategories takes as top-level. initialDisp is not read from
// the broker; it matters only when a category is added.
Category_wt KxDBSaverCategories::RecordOf(const MXE::ICategory& category) {
  Category_wt r;
  r.categoryNumber = static_cast<std::uint16_t>(category.GetExternalID());
  ICategoryPtr parent = category.GetParent();
  r.parentCategory = parent ? static_cast<std::uint16_t>(parent->GetExternalID()) : 0;
  r.categoryName = category.GetLocName();
  r.categoryDescription = category.GetLocDescription();
  r.severity = category.GetSeverity();
  r.hierarchy = category.GetHierarchy();
  r.reputation = category.GetReputation();
  return r;
}

// Walks the view's categories on each call and returns null when none has the number. Unlike
// LoadCategories it also sees those added over the API, which is how AddCategories notices that a
// number is taken.
KxDBSaverCategories::ICategoryPtr KxDBSaverCategories::FindCategory(const std::uint16_t& number) const {
  CollectionPtr<MXE::ICategory> all = m_pView->GetAllObjects<MXE::ICategory>();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == static_cast<std::int32_t>(number)) return it.Current();
  }
  return ICategoryPtr();
}

// Takes the title by value because the text is built onto it. A record adds a line such as "News"
// (12/3), number before parent, and the whole list goes out as one log entry.
void KxDBSaverCategories::Print(std::string title, const CategoryList_wt& list) const {
  for (const Category_wt& c : list) {
    title += "\n \"" + kxdbsaver::EnglishName(c.categoryName) + "\" (" + std::to_string(c.categoryNumber) + "/" +
             std::to_string(c.parentCategory) + ")";
  }
  DIAG_LOG(m_logger, LV_DEBUG, title);
}

// True for categories added over the API, for the user-defined number and for the custom range,
// both of its ends included.
bool KxDBSaverCategories::NotTheDatabases(const MXE::ICategory& category) {
  const std::int32_t number = category.GetExternalID();
  return category.IsAddedByAPI() || number == USER_DEFINED_CATEGORY_EXT_ID ||
         (number >= MXE::kFirstCustomCategoryID && number <= MXE::kLastCustomCategoryID);
}

void KxDBSaverCategories::AddCategories(const IRolePtr& role, const CategoryList_wt& added) {
  // A number already held outside the comparison (added over the API) is
  // not the database's to take: the record is left out, the save goes on.
  auto held = [this](const Category_wt& c) {
    if (!FindCategory(c.categoryNumber)) return false;
    DIAG_LOG(m_logger, LV_WARN,
             "Category " << c.categoryNumber << " is held by a category the database does not own: not added");
    return true;
  };
  // Every top-level category first, so a new child finds its new parent.
  for (const Category_wt& c : added) {
    // The parent test comes before held(), so a record is looked up, and its warning logged, only
    // in the pass that handles it.
    if (c.parentCategory != 0 || held(c)) continue;
    DIAG_LOG(m_logger, LV_DEBUG,
             "category parent added: \"" << kxdbsaver::EnglishName(c.categoryName) << "\" (" << c.categoryNumber
                                         << ") ");
    AddCategory(role, ICategoryPtr(), c);
  }
  for (const Category_wt& c : added) {
    if (c.parentCategory == 0 || held(c)) continue;
    // Searched after the first pass, so the parent may be an older category or a top-level one
    // added just now. A child whose parent is not found is logged and left out, and the loop goes
    // on.
    ICategoryPtr parent = FindCategory(c.parentCategory);
    if (!parent) {
      DIAG_LOG(m_logger, LV_ERROR, "Category not found: " << c.parentCategory);
      continue;
    }
    DIAG_LOG(m_logger, LV_DEBUG,
             "category \"" << kxdbsaver::EnglishName(c.categoryName) << "\" (" << c.categoryNumber << ") added to \""
                           << kxdbsaver::EnglishName(parent->GetLocName()) << "\" (" << parent->GetExternalID()
                           << ")");
    AddCategory(role, parent, c);
  }
}

// A null `parent` makes a top-level category. The remaining fields are set on the new object,
// since the role's AddCategory call takes just the parent, name and number.
void KxDBSaverCategories::AddCategory(const IRolePtr& role, const ICategoryPtr& parent, const Category_wt& c) {
  ICategoryPtr category = role->AddCategory(parent.get(), c.categoryName, c.categoryNumber);
  category->SetLocDescription(c.categoryDescription);
  category->SetSeverity(c.severity);
  category->SetHierarchy(c.hierarchy);
  category->SetReputation(c.reputation);
  m_addAlertList.push_back(c);
  // initialDisp takes effect here alone; UpdateCategories leaves the dispositions of an existing
  // category as they are.
  AssignDispositions(role, category, ActionOf(c.initialDisp));
}

// Works down from the root role to its first sub-role and then to the sub-roles of that one. The
// disposition is looked up anew in each role, because it has to come from the role whose sets will
// refer to it.
void KxDBSaverCategories::AssignDispositions(const IRolePtr& role, const ICategoryPtr& category,
                                             const Action& action) const {
  AssignDisposition(role, category, FindMatchingDisposition(role, action, false, kRootBandwidth));

  CollectionPtr<MXE::IRole> subRoles = role->GetSubRoles();
  auto first = subRoles->GetIterator();
  if (first.AtEnd()) {
    // The flag outlives the call, so a run that adds many categories logs this once.
    if (!m_warnedNoSubRole) {
      DIAG_LOG(m_logger, LV_WARN, "The root role has no sub-role: new categories get dispositions in it alone");
      m_warnedNoSubRole = true;
    }
    return;
  }
  IRolePtr main = first.Current();
  AssignDisposition(main, category, FindMatchingDisposition(main, action, false, kSubRoleBandwidth));
  CollectionPtr<MXE::IRole> tier3 = main->GetSubRoles();
  for (auto it = tier3->GetIterator(); !it.AtEnd(); it.Next()) {
    IRolePtr sub = it.Current();
    AssignDisposition(sub, category, FindMatchingDisposition(sub, action, false, kSubRoleBandwidth));
  }
}

// Shares an existing disposition when bandwidth, action and keyword blocking agree and it lists no
// file types; otherwise it adds one with an empty name. Two new categories with code 4 can
// therefore share one Permit disposition in a role instead of adding a second.
KxDBSaverCategories::ICategoryDispositionPtr KxDBSaverCategories::FindMatchingDisposition(
    IRolePtr role, Action action, bool blockKeywords, MXE::BandwidthOptimization bandwidth) const {
  CollectionPtr<MXE::ICategoryDisposition> dispositions = role->GetCategoryDispositions();
  for (auto it = dispositions->GetEditIterator(); !it.AtEnd(); it.Next()) {
    ICategoryDispositionPtr d = it.Current();
    const MXE::ICategoryDispositionData data = d->GetData();
    if (SameBandwidth(data.GetBandwidth(), bandwidth) && data.GetAction() == static_cast<std::uint32_t>(action) &&
        data.GetBlockKeywords() == blockKeywords && data.GetFileTypes().empty()) {
      return d;
    }
  }
  return role->AddCategoryDisposition(kstr::LocString(), action, blockKeywords, bandwidth);
}

// Enters the disposition for the category in the role's template, if there is one, and in its
// category sets. Template and sets are checked out before they are changed.
void KxDBSaverCategories::AssignDisposition(const IRolePtr& role, const ICategoryPtr& category,
                                            const ICategoryDispositionPtr& disposition) const {
  // A role without a template has nothing to take the entry.
  if (kstr::refcnt_ptr<MXE::ICategorySetTemplate> tpl = role->GetCategorySetTemplate()) {
    tpl->Checkout();
    tpl->AssignDisposition(*category, *disposition, 0);
  }
  CollectionPtr<MXE::ICategorySet> sets = role->GetCategorySets();
  for (auto it = sets->GetEditIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::ICategorySet> set = it.Current();
    const MXE::ICategorySet::Mode mode = set->GetMode();
    // Sets in these three modes get no entry for the category and are not checked out.
    if (mode == MXE::ICategorySet::MonitorOnly || mode == MXE::ICategorySet::PermitAll ||
        mode == MXE::ICategorySet::BlockAll) {
      continue;
    }
    set->Checkout();
    set->AssignDisposition(*category, *disposition);
  }
}

// Writes only the fields that differ, because a record counts as edited even when a single one has
// changed. A category that is no longer found is logged and skipped, and the others are still
// updated.
void KxDBSaverCategories::UpdateCategories(const IRolePtr& /*role*/, const CategoryList_wt& edited) const {
  for (const Category_wt& c : edited) {
    ICategoryPtr category = FindCategory(c.categoryNumber);
    if (!category) {
      DIAG_LOG(m_logger, LV_ERROR, "Category not found: " << c.categoryNumber);
      continue;
    }
    DIAG_LOG(m_logger, LV_DEBUG,
             "category updated: \"" << kxdbsaver::EnglishName(c.categoryName) << "\" (" << c.categoryNumber << ") ");
    category->Checkout();
    if (category->GetLocDescription().Compare(c.categoryDescription) != 0) {
      category->SetLocDescription(c.categoryDescription);
    }
    if (category->GetLocName().Compare(c.categoryName) != 0) category->SetLocName(c.categoryName);
    ICategoryPtr parent = category->GetParent();
    // No parent counts as 0, as in RecordOf, so a top-level category whose record says 0 is not
    // touched. If the broker has parent 12 and the record says 15, category 15 is looked up in the
    // view, where AddCategories may have just put it.
    const std::int32_t parentNumber = parent ? parent->GetExternalID() : 0;
    if (parentNumber != static_cast<std::int32_t>(c.parentCategory)) {
      ICategoryPtr newParent = FindCategory(c.parentCategory);
      category->SetParent(newParent.get());
    }
    if (category->GetSeverity() != c.severity) category->SetSeverity(c.severity);
    if (category->GetHierarchy() != c.hierarchy) category->SetHierarchy(c.hierarchy);
    if (category->GetReputation() != c.reputation) category->SetReputation(c.reputation);
  }
}
