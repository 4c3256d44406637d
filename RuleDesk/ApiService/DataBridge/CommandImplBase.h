#ifndef RULEDESK_COMMANDIMPLBASE_H
#define RULEDESK_COMMANDIMPLBASE_H

#include <memory>
#include <string>

#include "ApiDefinitions.h"
#include "ICategory.h"
#include "ICustomizedIp.h"
#include "ICustomizedUrl.h"
#include "IRole.h"
#include "refcnt_ptr.h"

class BrokerAgent;
typedef std::shared_ptr<BrokerAgent> BrokerAgent_ptr;

// The second base of every command implementation: the writing agent and the
// read-only look-ups the implementations share. Errors are DataFetchError;
// broker exceptions while walking a collection pass through.
class CommandImplBase {
 public:
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> IRolePtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory> ICategoryPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICustomizedUrl> ICustomizedUrlPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICustomizedIp> ICustomizedIpPtr;
  typedef ApiDefinitions::CATEGORY_ID CATEGORY_ID;

  explicit CommandImplBase(BrokerAgent_ptr agent) : m_pBrokerAgent(std::move(agent)) {}
  virtual ~CommandImplBase() = default;

  virtual BrokerAgent_ptr GetBrokerAgent() { return m_pBrokerAgent; }

  ICategoryPtr FindCategoryById(const CATEGORY_ID& externalId, const IRolePtr& pRole, bool checkApiCategoriesOnly);
  // Names compare per code point after simple Unicode lower-casing.
  ICategoryPtr FindCategoryByName(const std::string& name, const IRolePtr& pRole, bool checkApiCategoriesOnly);
  void CheckIfCategoryNameExists(const std::string& name, const IRolePtr& pRole, bool checkApiCategoriesOnly);
  // The API category of the root role named by exactly one of the two.
  ICategoryPtr CheckAndGetApiCategory(const std::string& name, const CATEGORY_ID& externalId);
  // Null for parent 0; otherwise an allowed top-level category, or throws.
  ICategoryPtr CheckIfParentIdValid(const CATEGORY_ID& parentId, const IRolePtr& pRole);
  ICustomizedUrlPtr FindCustomizedUrlByCategory(const ICategoryPtr& pCategory, const IRolePtr& pRole);
  ICustomizedIpPtr FindCustomizedIpByCategory(const ICategoryPtr& pCategory, const IRolePtr& pRole);

  // Case-insensitive equality of two UTF-8 names (exposed for tests).
  static bool SameName(const std::string& a, const std::string& b);

 private:
  BrokerAgent_ptr m_pBrokerAgent;
};

#endif
