/*
 * Removes a category after clearing what refers to it. Execute looks up the command's category
 * and, when it has no parent, runs the same clean-up on its direct children first. Each pass
 * strips notifications and disposition entries from the root role, the SA role and the SA role's
 * sub-roles, takes risk class mappings and custom URL and IP objects off the root role alone, and
 * deletes the category last. Checking in the edited view is left to the caller.
 */
#include "DeleteCategoryImpl.h"

#include <exception>
#include <vector>

#include "BrokerAgent.h"
#include "Collection.h"
#include "DataBridgeExceptions.h"
#include "ICatToRC.h"
#include "ICategoryNotification.h"
#include "ICategorySet.h"

using kstr::PolicyBroker::Collection;
using kstr::PolicyBroker::MXE::ICategory;
using kstr::PolicyBroker::MXE::ICategoryNotification;
using kstr::PolicyBroker::MXE::ICategorySet;
using kstr::PolicyBroker::MXE::ICatToRC;
using kstr::PolicyBroker::MXE::ICustomizedIp;
using kstr::PolicyBroker::MXE::ICustomizedUrl;
using kstr::PolicyBroker::MXE::IRole;
using DataBridgeExceptions::DataFetchError;

namespace DeleteCategoryImplDetail {

// Collects first, deletes afterwards: nothing is deleted during the walk.
// The client hands out one instance per object of a view, so "belongs to the
// category" compares the instances.
template <class T>
void DeleteBelonging(const kstr::PolicyBroker::CollectionPtr<T>& collection, const ICategory* category) {
  // Counted pointers keep each object alive between the walk and its deletion.
  std::vector<kstr::refcnt_ptr<T>> found;
  for (typename Collection<T>::Iterator it = collection->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<T> obj = it.Current();
    if (obj->GetCategory().get() == category) found.push_back(obj);
  }
  for (const kstr::refcnt_ptr<T>& obj : found) obj->Delete();
}

}  // namespace DeleteCategoryImplDetail

void DeleteCategoryImpl::Execute() {
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr category = CheckAndGetApiCategory(GetName(), GetExternalId());
  // A category without a parent counts as top-level. Its children are gathered before the first
  // deletion, because deleting one changes the collection being walked.
  if (!category->GetParent()) {
    std::vector<ICategoryPtr> children;
    for (Collection<ICategory>::Iterator it = root->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
      ICategoryPtr c = it.Current();
      if (c->GetParent().get() == category.get()) children.push_back(c);
    }
    // Children go before the parent, so none is left pointing at a deleted one. If a child fails,
    // the exception leaves Execute before the parent is touched.
    for (const ICategoryPtr& child : children) DeleteCategoryOnKestrionRole(child);
  }
  DeleteCategoryOnKestrionRole(category);
  SetErrorCode(OK);
  SetResult("Deleted category: " + GetIdentification());
}

void DeleteCategoryImpl::DeleteCategoryOnKestrionRole(ICategoryPtr category) {
  BrokerAgent_ptr agent = GetBrokerAgent();
  try {
    IRolePtr root = agent->GetRootRole();
    IRolePtr sa = agent->GetSARole();
    DeleteCategoryNotifications(root, category);
    UnassignDisposition(root, category);
    DeleteCategoryNotifications(sa, category);
    UnassignDisposition(sa, category);
    for (Collection<IRole>::Iterator it = sa->GetSubRoles()->GetIterator(); !it.AtEnd(); it.Next()) {
      DeleteCategoryNotifications(it.Current(), category);
      UnassignDisposition(it.Current(), category);
    }
    UnassignRiskClass(root, category);
    DeleteCustomizedUrls(root, category);
    DeleteCustomizedIps(root, category);
    category->Delete();
  } catch (const std::exception& e) {
    agent->HandleException(e);
    // The identification is the command's own, so a failure on a child is reported under the
    // parent's.
    throw DataFetchError("Failed to delete category: " + GetIdentification());
  }
}

void DeleteCategoryImpl::DeleteCategoryNotifications(IRolePtr pRole, ICategoryPtr pCategory) {
  DeleteCategoryImplDetail::DeleteBelonging(pRole->GetCategoryNotifications(), pCategory.get());
}

void DeleteCategoryImpl::DeleteCustomizedUrls(IRolePtr pRole, ICategoryPtr pCategory) {
  DeleteCategoryImplDetail::DeleteBelonging(pRole->GetCustomizedUrls(), pCategory.get());
}

void DeleteCategoryImpl::DeleteCustomizedIps(IRolePtr pRole, ICategoryPtr pCategory) {
  DeleteCategoryImplDetail::DeleteBelonging(pRole->GetCustomizedIps(), pCategory.get());
}

void DeleteCategoryImpl::UnassignDisposition(IRolePtr pRole, ICategoryPtr pCategory) {
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategorySetTemplate> tmpl = pRole->GetCategorySetTemplate();
  // A role may have no template. Testing for an entry first avoids checking out an object that
  // would not change.
  if (tmpl && tmpl->GetMap().Contains(*pCategory)) {
    tmpl->Checkout();
    tmpl->RemoveEntryFor(*pCategory);
  }
  // Removing an entry changes the set's own map and not the collection of sets, so this walk can
  // edit as it goes, unlike DeleteBelonging.
  for (Collection<ICategorySet>::Iterator it = pRole->GetCategorySets()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<ICategorySet> set = it.Current();
    if (!set->GetMap().Contains(*pCategory)) continue;
    set->Checkout();
    set->RemoveEntryFor(*pCategory);
  }
}

void DeleteCategoryImpl::UnassignRiskClass(IRolePtr pRole, ICategoryPtr pCategory) {
  std::vector<kstr::refcnt_ptr<ICatToRC>> found;
  kstr::PolicyBroker::MXE::CatToRCCollectionPtr links = pRole->GetCatToRCs();
  for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<ICatToRC> link = it.Current();
    if (link->GetCategory().get() == pCategory.get()) found.push_back(link);
  }
  // Without a mapping the role is not checked out here. Otherwise one checkout covers all the
  // removals, since they edit the role and not the link objects.
  if (found.empty()) return;
  pRole->Checkout();
  for (const kstr::refcnt_ptr<ICatToRC>& link : found) pRole->RemoveCatToRC(*link);
}
