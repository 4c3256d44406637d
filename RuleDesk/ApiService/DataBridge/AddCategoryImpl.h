#ifndef RULEDESK_ADDCATEGORYIMPL_H
#define RULEDESK_ADDCATEGORYIMPL_H

#include <string>

#include "CategoryCommandBase.h"
#include "CommandImplBase.h"

// Adds one API category to the root role, blocks it in the root role, the
// super-administrator role and that role's direct sub-roles, and maps it to
// "Security Risk" in the root role.
class AddCategoryImpl : public AddCategoryCommand, public CommandImplBase {
 public:
  AddCategoryImpl(const AddCategoryCommand& command, BrokerAgent_ptr agent)
      : AddCategoryCommand(command), CommandImplBase(std::move(agent)) {}

  void Execute() override;
  void ValidateCategoryData();
  void AddCategory(ICategoryPtr pParent, IRolePtr pRole);
  void AssignDisposition(IRolePtr pRole, ICategoryPtr pCategory);
  void AssignRiskClass(IRolePtr pRole, ICategoryPtr pCategory, const std::string& name);

  static const char* NamePattern();
  static const char* DescriptionPattern();
};

#endif
