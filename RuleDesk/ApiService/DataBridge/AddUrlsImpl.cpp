/*
 * Adds URLs or address ranges to the custom object that a category has in the root role. Both
 * Execute methods resolve the role and category, then let AddUrls or AddIps edit the existing
 * object or create one. Failures there are reported to the agent and rethrown as DataFetchError.
 */
#include "AddUrlsImpl.h"

#include <exception>
#include <string>
#include <vector>

#include "BrokerAgent.h"
#include "DataBridgeExceptions.h"

using DataBridgeExceptions::DataFetchError;

void AddUrlsImpl::Execute() {
  // An empty list returns before any broker call, and no error code or result is set here.
  if (GetUrls().empty()) return;
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr cat = CheckAndGetApiCategory(GetName(), GetExternalId());
  AddUrls(root, cat);
  SetErrorCode(OK);
  // URLs as the request named them, as the commit's answer counts them: one
  // without a protocol is stored once per protocol but counts once.
  SetResult("Added " + std::to_string(GetRequestedCount()) + " URLs to category: " + GetIdentification());
}

void AddUrlsImpl::AddUrls(IRolePtr pRole, ICategoryPtr pCategory) {
  try {
    ICustomizedUrlPtr obj = FindCustomizedUrlByCategory(pCategory, pRole);
    // An existing object is checked out before it is edited; a newly added one is filled directly.
    if (obj)
      obj->Checkout();
    else
      obj = pRole->AddCustomizedUrl(*pCategory);
    for (const std::string& url : GetUrls()) obj->AddString(url);
  } catch (const std::exception& e) {
    GetBrokerAgent()->HandleException(e);
    throw DataFetchError("Failed to add URLs to category: " + GetIdentification());
  }
}

void AddIpsImpl::Execute() {
  if (GetIps().empty()) return;
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr cat = CheckAndGetApiCategory(GetName(), GetExternalId());
  AddIps(root, cat);
  SetErrorCode(OK);
  SetResult("Added " + std::to_string(GetIps().size()) + " IP addresses to category: " + GetIdentification());
}

void AddIpsImpl::AddIps(IRolePtr pRole, ICategoryPtr pCategory) {
  try {
    ICustomizedIpPtr obj = FindCustomizedIpByCategory(pCategory, pRole);
    std::vector<std::string> ranges;
    for (const auto& ip : GetIps()) ranges.push_back(ip.first + "-" + ip.second);
    if (obj)
      obj->Checkout();
    else
      obj = pRole->AddCustomizedIp(*pCategory);
    for (const std::string& range : ranges) obj->AddString(range);
  } catch (const std::exception& e) {
    GetBrokerAgent()->HandleException(e);
    throw DataFetchError("Failed to add IP addresses to category: " + GetIdentification());
  }
}
