#ifndef CASBUPDATESANCTIONEDAPPSDOMAINLISTREQUEST_H
#define CASBUPDATESANCTIONEDAPPSDOMAINLISTREQUEST_H

#include <string>
#include <vector>

#include "CASBRequest.h"

// Hands the cloud-application agent the sanctioned applications' domains.
class CasbUpdateSanctionedAppsDomainListRequest : public CASBRequest {
 public:
  static const std::string REQUEST_PATH;
  static const std::string CUSTOMERS_KEY;
  static const std::string WEBID_KEY;
  static const std::string DOMAINS_KEY;
  static const std::string ADDED_KEY;
  static const std::string UPDATED_KEY;
  static const std::string DELETED_KEY;

  CasbUpdateSanctionedAppsDomainListRequest() : CASBRequest(REQUEST_PATH) {}

  void ConstructRequest(const std::vector<std::string>& domainList);
  // 0 or 2 (a 204 reply fails).
  int Verify() override;
  // For a 200 reply: "added: A, updated: U, deleted: D" into `output`.
  void ConstructResult(std::string& output) const;
};

#endif
