/*
 * Carries out an add-category command against the broker's roles. Execute validates the text, runs
 * the name checks and resolves the parent before anything is written. AddCategory then creates the
 * category and passes it to AssignDisposition for each role concerned, and last to
 * AssignRiskClass. An exception during the writing goes to the agent first and leaves as a
 * DataFetchError.
 */
#include "AddCategoryImpl.h"

#include <exception>
#include <string>

#include "BrokerAgent.h"
#include "Collection.h"
#include "CompareNoCase.h"
#include "DataBridgeExceptions.h"
#include "ICategoryDisposition.h"
#include "ICategorySet.h"
#include "IDispositions.h"
#include "IRiskClass.h"
#include "KxRegEx.h"
#include "LocString.h"

using kstr::PolicyBroker::Collection;
using kstr::PolicyBroker::MXE::BandwidthOptimization;
using kstr::PolicyBroker::MXE::CategoryDisposition;
using kstr::PolicyBroker::MXE::ICategoryDisposition;
using kstr::PolicyBroker::MXE::ICategorySet;
using kstr::PolicyBroker::MXE::IRiskClass;
using kstr::PolicyBroker::MXE::IRole;
using DataBridgeExceptions::DataFetchError;
using DataBridgeExceptions::RequestRefused;

namespace AddCategoryImplDetail {

bool IsDefault(const std::string& text) { return kstr::CompareNoCase(text, "default") == 0; }

}  // namespace AddCategoryImplDetail

// Lists the forbidden characters, so one hit anywhere refuses the name. Space and hyphen are not
// among them: "News - Local" passes, "News & Local" fails on the "&".
const char* AddCategoryImpl::NamePattern() {
  return R"([`'{}~!$%&@#."|<>\\^+=?/\[\];:,*\t\n\x0B\f\r\x00-\x1F\x7F]+)";
}

const char* AddCategoryImpl::DescriptionPattern() { return R"([*<>'{}~!$%&@#"|\\^+=?/;:]+)"; }

void AddCategoryImpl::ValidateCategoryData() {
  static const KxRegEx nameConvention(NamePattern(), false, false);
  static const KxRegEx descConvention(DescriptionPattern(), false, false);
  const std::string name = GetName();
  const std::string desc = GetDescription();
  // size() counts bytes, so a multi-byte character uses up more than one of the 50 or 400. An
  // empty description passes but an empty name does not, and "DEFAULT" is refused for both because
  // IsDefault ignores case.
  const bool valid = !name.empty() && name.size() <= 50 && !AddCategoryImplDetail::IsDefault(name) &&
                     desc.size() <= 400 && !AddCategoryImplDetail::IsDefault(desc) &&
                     !nameConvention.Search(name) && !descConvention.Search(desc);
  if (!valid) throw RequestRefused("Category name: " + name + " or description: " + desc + "   invalid");
}

void AddCategoryImpl::Execute() {
  ValidateCategoryData();
  BrokerAgent_ptr agent = GetBrokerAgent();
  IRolePtr sa = agent->GetSARole();
  IRolePtr root = agent->GetRootRole();
  // The name is checked in the same roles where AddCategory later assigns the block: root, the
  // super-administrator role and its direct sub-roles.
  CheckIfCategoryNameExists(GetName(), root, false);
  CheckIfCategoryNameExists(GetName(), sa, false);
  for (Collection<IRole>::Iterator it = sa->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next())
    CheckIfCategoryNameExists(GetName(), it.Current(), false);
  ICategoryPtr parent = CheckIfParentIdValid(GetParentId(), root);
  AddCategory(parent, root);
  SetErrorCode(OK);
  SetResult("Added category: " + GetName() + ", parent ID: " + std::to_string(GetParentId()));
}

void AddCategoryImpl::AddCategory(ICategoryPtr pParent, IRolePtr pRole) {
  BrokerAgent_ptr agent = GetBrokerAgent();
  try {
    ICategoryPtr cat = pRole->AddCategory(pParent.get(), kstr::LocString(kstr::LangID(), GetName()), 0);
    cat->SetDescription(GetDescription());
    cat->SetAddedByAPI(true);
    AssignDisposition(pRole, cat);
    // The client hands out one instance per object of a view: identity is
    // the comparison of the instances.
    if (pRole.get() == agent->GetRootRole().get()) {
      IRolePtr sa = agent->GetSARole();
      AssignDisposition(sa, cat);
      for (Collection<IRole>::Iterator it = sa->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next())
        AssignDisposition(it.Current(), cat);
    }
    AssignRiskClass(pRole, cat, "Security Risk");
  } catch (const std::exception& e) {
    // The agent needs the original exception: an out-of-sync one makes it mark its workspace for
    // replacement, which the type thrown below would no longer reveal.
    agent->HandleException(e);
    throw DataFetchError("Failed to add category: " + GetName() + ", with parent ID: " +
                         std::to_string(GetParentId()));
  }
}

void AddCategoryImpl::AssignDisposition(IRolePtr pRole, ICategoryPtr pCategory) {
  kstr::refcnt_ptr<ICategoryDisposition> block;
  for (Collection<ICategoryDisposition>::Iterator it = pRole->GetCategoryDispositions()->GetIterator(); !it.AtEnd();
       it.Next()) {
    kstr::refcnt_ptr<ICategoryDisposition> d = it.Current();
    // Only a plain block is reused; one that also blocks keywords or file types would bring those
    // along. The loop has no break, so the last match wins.
    if (d->GetAction() == CategoryDisposition::Block && !d->GetBlockKeywords() && d->GetBlockedFileTypes().empty())
      block = d;
  }
  // Created once per role at most: a later category finds this plain block in the loop above and
  // reuses it.
  if (!block) {
    block = pRole->AddCategoryDisposition(kstr::LocString(kstr::LangID(), "APIBlock"), CategoryDisposition::Block,
                                          false, BandwidthOptimization(BandwidthOptimization::None, false, 0));
  }
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategorySetTemplate> tmpl = pRole->GetCategorySetTemplate();
  // A role without a template (none in a fresh model) has nothing to block.
  if (tmpl) {
    tmpl->Checkout();
    tmpl->AssignDisposition(*pCategory, *block, 0);
  }
  for (Collection<ICategorySet>::Iterator it = pRole->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<ICategorySet> set = it.Current();
    const ICategorySet::Mode mode = set->GetMode();
    // Sets in these three modes are passed over before the checkout, so they stay unedited.
    if (mode == ICategorySet::MonitorOnly || mode == ICategorySet::PermitAll || mode == ICategorySet::BlockAll) continue;
    set->Checkout();
    set->AssignDisposition(*pCategory, *block);
  }
}

void AddCategoryImpl::AssignRiskClass(IRolePtr pRole, ICategoryPtr pCategory, const std::string& name) {
  for (Collection<IRiskClass>::Iterator it = pRole->GetRiskClasses()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<IRiskClass> rc = it.Current();
    // The match is exact and case-sensitive, and the first one ends the search. A role without
    // such a class is left unchanged and no error is raised.
    if (rc->GetName() != name) continue;
    pRole->Checkout();
    pRole->SetCatToRC(*pCategory, *rc);
    return;
  }
}
