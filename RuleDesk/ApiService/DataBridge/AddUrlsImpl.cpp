#include "AddUrlsImpl.h"

#include <exception>
#include <string>

#include "BrokerAgent.h"
#include "DataBridgeExceptions.h"

using DataBridgeExceptions::DataFetchError;

void AddUrlsImpl::Execute() {
  if (GetUrls().empty()) return;
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr cat = CheckAndGetApiCategory(GetName(), GetExternalId());
  AddUrls(root, cat);
  SetErrorCode(OK);
  SetResult("Added " + std::to_string(GetUrls().size()) + " URLs to category: " + GetIdentification());
}

void AddUrlsImpl::AddUrls(IRolePtr pRole, ICategoryPtr pCategory) {
  try {
    ICustomizedUrlPtr obj = FindCustomizedUrlByCategory(pCategory, pRole);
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
    if (obj)
      obj->Checkout();
    else
      obj = pRole->AddCustomizedIp(*pCategory);
    for (const auto& ip : GetIps()) obj->AddString(ip.first + "-" + ip.second);
  } catch (const std::exception& e) {
    GetBrokerAgent()->HandleException(e);
    throw DataFetchError("Failed to add IP addresses to category: " + GetIdentification());
  }
}
