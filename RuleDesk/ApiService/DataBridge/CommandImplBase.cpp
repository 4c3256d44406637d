/*
 * Finds categories, URL objects and address objects by walking a role's collections in order and
 * returning the first match. The finders answer with a null pointer when nothing matches; the
 * Check methods turn a bad request into RequestRefused, whose text names the offending name or ID.
 * Nothing here alters a broker object, and the one piece of state is the agent, which
 * CheckAndGetApiCategory asks for the root role.
 */
#include "CommandImplBase.h"

#include <algorithm>
#include <string>

#include "BrokerAgent.h"
#include "Collection.h"
#include "DataBridgeExceptions.h"
#include "KxUTF8String.h"
#include "KxWString.h"

using kstr::PolicyBroker::Collection;
using kstr::PolicyBroker::MXE::ICategory;
using kstr::PolicyBroker::MXE::ICustomizedIp;
using kstr::PolicyBroker::MXE::ICustomizedUrl;
using DataBridgeExceptions::DataFetchError;
using DataBridgeExceptions::RequestRefused;

bool CommandImplBase::SameName(const std::string& a, const std::string& b) {
  // Every category added is compared with every category held: plain ASCII
  // names, the common case, are compared as they are. Any other character
  // is decoded (some fold to ASCII letters).
  const auto ascii = [](const std::string& s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first, because this form of std::equal reads as many characters from
    // b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
  }
  KxWString wa, wb;
  // Invalid UTF-8 falls back to the bytes.
  if (!kstr::DecodeUTF8(a, wa) || !kstr::DecodeUTF8(b, wb)) return a == b;
  return wa.CompareToNonCaseSensitive(wb) == 0;
}

CommandImplBase::ICategoryPtr CommandImplBase::FindCategoryById(const CATEGORY_ID& externalId, const IRolePtr& pRole,
                                                                bool checkApiCategoriesOnly) {
  for (Collection<ICategory>::Iterator it = pRole->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
    ICategoryPtr c = it.Current();
    // The API filter is part of the match, so a category from outside the API doesn't end the
    // search.
    if (c->GetExternalID() == externalId && (!checkApiCategoriesOnly || c->IsAddedByAPI())) return c;
  }
  return ICategoryPtr();
}

CommandImplBase::ICategoryPtr CommandImplBase::FindCategoryByName(const std::string& name, const IRolePtr& pRole,
                                                                  bool checkApiCategoriesOnly) {
  for (Collection<ICategory>::Iterator it = pRole->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
    ICategoryPtr c = it.Current();
    if (SameName(c->GetName(), name) && (!checkApiCategoriesOnly || c->IsAddedByAPI())) return c;
  }
  return ICategoryPtr();
}

void CommandImplBase::CheckIfCategoryNameExists(const std::string& name, const IRolePtr& pRole,
                                                bool checkApiCategoriesOnly) {
  if (FindCategoryByName(name, pRole, checkApiCategoriesOnly))
    throw RequestRefused("Category name: " + name + " exists on role: " + pRole->GetName());
}

CommandImplBase::ICategoryPtr CommandImplBase::CheckAndGetApiCategory(const std::string& name,
                                                                      const CATEGORY_ID& externalId) {
  IRolePtr root = m_pBrokerAgent->GetRootRole();
  // ID 0 and the empty name mean "not given". Giving both or neither reaches the last throw: name
  // X with ID 7 is refused as invalid without any look-up.
  if (!name.empty() && externalId == 0) {
    ICategoryPtr c = FindCategoryByName(name, root, true);
    if (!c) throw RequestRefused("Cannot find category: " + name);
    return c;
  }
  if (name.empty() && externalId != 0) {
    ICategoryPtr c = FindCategoryById(externalId, root, true);
    if (!c) throw RequestRefused("Cannot find category: " + std::to_string(externalId));
    return c;
  }
  throw RequestRefused("Category name: " + name + " and ID: " + std::to_string(externalId) + " invalid");
}

CommandImplBase::ICategoryPtr CommandImplBase::CheckIfParentIdValid(const CATEGORY_ID& parentId,
                                                                    const IRolePtr& pRole) {
  const std::string id = std::to_string(parentId);
  if (parentId != 0) {
    for (Collection<ICategory>::Iterator it = pRole->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
      ICategoryPtr c = it.Current();
      if (c->GetExternalID() != parentId) continue;
      // Categories nest one level deep at most, so a category that has a parent can't become one.
      // This test precedes the range test and decides the message when both apply.
      if (c->GetParent()) throw RequestRefused("Parent category ID: " + id + " is a subcategory");
      // IDs 1899 to 65535 are allowed as parents only if the API added them: 1899 created
      // elsewhere is refused, API category 1900 passes, and 20 passes because it lies below the
      // range.
      if (c->GetExternalID() >= 1899 && c->GetExternalID() <= 65535 && !c->IsAddedByAPI())
        throw RequestRefused("Parent category ID: " + id + " is a custom category");
      return c;
    }
    throw RequestRefused("Parent category ID: " + id + " doesn't exist in role: " + pRole->GetName());
  }
  return ICategoryPtr();
}

CommandImplBase::ICustomizedUrlPtr CommandImplBase::FindCustomizedUrlByCategory(const ICategoryPtr& pCategory,
                                                                                const IRolePtr& pRole) {
  for (Collection<ICustomizedUrl>::Iterator it = pRole->GetCustomizedUrls()->GetIterator(); !it.AtEnd(); it.Next()) {
    ICustomizedUrlPtr u = it.Current();
    ICategoryPtr c = u->GetCategory();
    // Objects without a category are skipped. The match is by external ID, not by pointer, and
    // pCategory must not be null.
    if (c && c->GetExternalID() == pCategory->GetExternalID()) return u;
  }
  return ICustomizedUrlPtr();
}

CommandImplBase::ICustomizedIpPtr CommandImplBase::FindCustomizedIpByCategory(const ICategoryPtr& pCategory,
                                                                              const IRolePtr& pRole) {
  for (Collection<ICustomizedIp>::Iterator it = pRole->GetCustomizedIps()->GetIterator(); !it.AtEnd(); it.Next()) {
    ICustomizedIpPtr u = it.Current();
    ICategoryPtr c = u->GetCategory();
    if (c && c->GetExternalID() == pCategory->GetExternalID()) return u;
  }
  return ICustomizedIpPtr();
}
