#ifndef RULEDESK_CATEGORYCOMMANDBASE_H
#define RULEDESK_CATEGORYCOMMANDBASE_H

#include <string>

#include "ApiDefinitions.h"
#include "CommandBase.h"

// A command about one category, named by its name or its external id (the
// parser sets one); an add-category command carries name, description and
// parent id.
class CategoryCommandBase : public CommandBase {
 public:
  explicit CategoryCommandBase(const ApiDefinitions::CATEGORY_ID& id) : m_externalId(id) {}
  explicit CategoryCommandBase(const std::string& name) : m_name(name) {}
  CategoryCommandBase(const std::string& name, const std::string& description,
                      const ApiDefinitions::CATEGORY_ID& parentId)
      : m_parentId(parentId), m_name(name), m_description(description) {}

  ACTION_t GetAction() const override { return BASE; }

  void SetName(const std::string& name) { m_name = name; }
  void SetExternalId(const ApiDefinitions::CATEGORY_ID& id) { m_externalId = id; }
  void SetParentId(const ApiDefinitions::CATEGORY_ID& id) { m_parentId = id; }
  void SetDescription(const std::string& description) { m_description = description; }
  std::string GetName() const { return m_name; }
  std::string GetDescription() const { return m_description; }
  ApiDefinitions::CATEGORY_ID GetExternalId() const { return m_externalId; }
  ApiDefinitions::CATEGORY_ID GetParentId() const { return m_parentId; }
  // The id that the API's category list gives a category named by name,
  // for the response only (the command still names it by name); 0 while
  // the category has none yet.
  void SetListedId(const ApiDefinitions::CATEGORY_ID& id) { m_listedId = id; }
  ApiDefinitions::CATEGORY_ID GetListedId() const { return m_listedId; }

  // The category as messages name it, from the name and the external id.
  std::string GetIdentification() const;

 private:
  ApiDefinitions::CATEGORY_ID m_externalId = 0;
  ApiDefinitions::CATEGORY_ID m_parentId = 0;
  ApiDefinitions::CATEGORY_ID m_listedId = 0;
  std::string m_name;
  std::string m_description;
};

class AddCategoryCommand : public CategoryCommandBase {
 public:
  AddCategoryCommand(const std::string& name, const std::string& description,
                     const ApiDefinitions::CATEGORY_ID& parentId)
      : CategoryCommandBase(name, description, parentId) {}
  ACTION_t GetAction() const override { return ADD_CATEGORY; }
};

class DeleteCategoryCommand : public CategoryCommandBase {
 public:
  explicit DeleteCategoryCommand(const std::string& name) : CategoryCommandBase(name) {}
  explicit DeleteCategoryCommand(const ApiDefinitions::CATEGORY_ID& id) : CategoryCommandBase(id) {}
  ACTION_t GetAction() const override { return DELETE_CATEGORY; }
};

#endif
