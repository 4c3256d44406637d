#ifndef KXDASCONTEXT_H
#define KXDASCONTEXT_H

#include <ostream>
#include <string>

#include "KxDAServiceTypes.h"
#include "Services/KxDASConfigurationRecords.h"

// One configured directory context: a DN, how deep users and groups are
// searched below it, whether the users of its groups are included, optional
// custom filters and an identifier; and how two contexts relate (Depends).
// Immutable after construction but for UseCustomFilters and ContextID(id);
// no lock.
class KxDASContext {
 public:
  static const std::string c_wstrOneLevel;
  static const std::string c_wstrSubTree;
  static const std::string c_wstrNone;

  KxDASContext(const std::string& context, DASScopeType userScope, DASScopeType groupScope, bool includeUsers,
               unsigned int contextID);
  virtual ~KxDASContext() = default;

  void UseCustomFilters(const std::string& userFilter, const std::string& groupFilter);

  const std::string& Context() const { return m_strContext; }
  DASScopeType UserScope() const { return m_eUserScope; }
  DASScopeType GroupScope() const { return m_eGroupScope; }
  unsigned int ContextID() const { return m_uiContextID; }
  void ContextID(unsigned int id) { m_uiContextID = id; }
  bool IncludeUsers() const { return m_bIncludeUsers; }
  bool UseCustomFilters() const { return m_bUseCustomFilters; }
  const std::string& UserFilter() const { return m_strFilterUser; }
  const std::string& GroupFilter() const { return m_strFilterGroup; }

  static const std::string& EScopeToString(DASScopeType scope);
  static DASScopeType StringToEScope(const std::string& name);

  // The relation of this context to `other`, which acts as the root.
  DASContextDependency Depends(const KxDASContext& other) const;
  // Whether a search with `rootScope` reaches the entries of one with
  // `childScope` `distance` levels below (or at the same DN).
  int DependsLevel(int distance, DASScopeType rootScope, DASScopeType childScope) const;
  // Cancels a user-only or group-only dependency between crossed scopes that
  // the root's narrower scope cannot reach.
  DASContextDependency CheckCrossSet(const KxDASContext* root, const KxDASContext* child, int distance,
                                     DASContextDependency current) const;

  void PrintSelf(std::ostream& stream);

 private:
  DASScopeType m_eUserScope;
  DASScopeType m_eGroupScope;
  bool m_bIncludeUsers;
  bool m_bUseCustomFilters = false;
  unsigned int m_uiContextID;
  std::string m_strContext;
  std::string m_strFilterUser;
  std::string m_strFilterGroup;
};

#endif
