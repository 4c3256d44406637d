#ifndef RULEDESK_DELETECATEGORYIMPL_H
#define RULEDESK_DELETECATEGORYIMPL_H

#include "CategoryCommandBase.h"
#include "CommandImplBase.h"

// Deletes one API category (a top-level one with its direct subcategories)
// together with everything in the model that refers to it.
class DeleteCategoryImpl : public DeleteCategoryCommand, public CommandImplBase {
 public:
  DeleteCategoryImpl(const DeleteCategoryCommand& command, BrokerAgent_ptr agent)
      : DeleteCategoryCommand(command), CommandImplBase(std::move(agent)) {}

  void Execute() override;
  void DeleteCategoryOnKestrionRole(ICategoryPtr category);
  void DeleteCategoryNotifications(IRolePtr pRole, ICategoryPtr pCategory);
  void UnassignDisposition(IRolePtr pRole, ICategoryPtr pCategory);
  // Removes every mapping of the category: the broker refuses to delete a
  // category that a mapping still references.
  void UnassignRiskClass(IRolePtr pRole, ICategoryPtr pCategory);
  void DeleteCustomizedUrls(IRolePtr pRole, ICategoryPtr pCategory);
  void DeleteCustomizedIps(IRolePtr pRole, ICategoryPtr pCategory);
  static bool NeedsCheckoutKestrionRole() { return true; }
};

#endif
