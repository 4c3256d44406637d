/*
 * Sends the domain list as a single customer's entry and turns the reply's counts into a line of
 * text. ConstructRequest comes before Execute; Verify and ConstructResult read the reply after
 * Parse.
 */
#include "CasbUpdateSanctionedAppsDomainListRequest.h"

const std::string CasbUpdateSanctionedAppsDomainListRequest::REQUEST_PATH = "/casbcatalog/thornvale/v1/loadDomainList";
const std::string CasbUpdateSanctionedAppsDomainListRequest::CUSTOMERS_KEY = "customers";
const std::string CasbUpdateSanctionedAppsDomainListRequest::WEBID_KEY = "web-id";
const std::string CasbUpdateSanctionedAppsDomainListRequest::DOMAINS_KEY = "domains";
const std::string CasbUpdateSanctionedAppsDomainListRequest::ADDED_KEY = "added";
const std::string CasbUpdateSanctionedAppsDomainListRequest::UPDATED_KEY = "updated";
const std::string CasbUpdateSanctionedAppsDomainListRequest::DELETED_KEY = "deleted";

void CasbUpdateSanctionedAppsDomainListRequest::ConstructRequest(const std::vector<std::string>& domainList) {
  Json::Value customer(Json::objectValue);
  customer[WEBID_KEY] = "1";
  // Typed as an array so that an empty list goes out as [] and not null.
  Json::Value domains(Json::arrayValue);
  for (const std::string& d : domainList) domains.append(d);
  customer[DOMAINS_KEY] = domains;
  Json::Value body(Json::objectValue);
  // For a.com and b.com the body is {"customers":[{"web-id":"1","domains":["a.com","b.com"]}]},
  // apart from member order and spacing.
  body[CUSTOMERS_KEY] = Json::Value(Json::arrayValue);
  body[CUSTOMERS_KEY].append(customer);
  SetBody(body);
}

int CasbUpdateSanctionedAppsDomainListRequest::Verify() {
  return IsSuccessReply() ? CASB::CASB_NO_ERROR : CASB::MSG_INVALID_RESPONSE;
}

void CasbUpdateSanctionedAppsDomainListRequest::ConstructResult(std::string& output) const {
  // With another code the caller's text stays as it was.
  if (m_codeResponse != SUCCESS_CODE) return;
  const Json::Value& result = Member(m_parsedResponse, RESULT_KEY);
  // A missing count reads as empty: a result of {"added":3,"deleted":0} gives "added: 3, updated:
  // , deleted: 0".
  auto text = [&](const std::string& key) { return Text(Member(result, key)); };
  output = "added: " + text(ADDED_KEY) + ", updated: " + text(UPDATED_KEY) + ", deleted: " + text(DELETED_KEY);
}
