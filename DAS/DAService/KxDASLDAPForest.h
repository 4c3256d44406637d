#ifndef KXDASLDAPFOREST_H
#define KXDASLDAPFOREST_H

#include <deque>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "KxCriticalSection.h"
#include "KxDASContext.h"
#include "KxDASFilter.h"
#include "KxPrintSelf.h"

// One configured directory server: its host name, include contexts, the
// exclude contexts grouped by the ID of their include context, and the user
// and group attribute filters. Built by the configuration holder (Hostname,
// AddContext, AddGroupFilter, AddUserFilter, then Validate once) and only
// read afterwards. Owns its contexts and filters. The lock guards the
// additions, the host name and the destruction; Validate and PrintSelf take
// none (the holder calls them while building).
class KxDASLDAPForest : public KxPrintSelf {
 public:
  typedef std::list<KxDASFilter*> FilterList_t;
  typedef std::vector<KxDASContext*> ContextList_t;
  typedef std::map<unsigned int, ContextList_t> ContextListMap_t;
  typedef std::deque<const KxDASContext*> ContextConstList_t;

  KxDASLDAPForest();
  ~KxDASLDAPForest() override;
  KxDASLDAPForest(const KxDASLDAPForest&) = delete;
  KxDASLDAPForest& operator=(const KxDASLDAPForest&) = delete;

  void Hostname(const std::string& hostname);
  const std::string& Hostname();
  const FilterList_t& UserFilters();
  const FilterList_t& GroupFilters();
  const ContextList_t& Contexts();
  const ContextListMap_t& ExcludedContexts();
  // The kept exclude contexts whose include-group-users flag is set.
  const ContextConstList_t& ExcludedContextsGroup();

  void AddContext(const std::string& context, DASScopeType userScope, DASScopeType groupScope, bool exclude,
                  bool includeGroupUsers, bool useCustomFilters, const std::string& filterUser,
                  const std::string& filterGroup, unsigned int level);
  void AddUserFilter(const std::string& pattern, const std::string& replace, DASFilterType type);
  void AddGroupFilter(const std::string& pattern, const std::string& replace, DASFilterType type);

  // Drops exclude contexts outside their include context, then include
  // contexts covered by another (moving their exclude contexts over).
  // Dropped contexts are deleted at once.
  void Validate();
  void ValidateExclude(const KxDASContext* context);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 private:
  static std::string Describe(const KxDASContext& context);
  static std::string DescribeShort(const KxDASContext& context);

  KxCriticalSection m_tLock;
  std::string m_strHostname;
  FilterList_t m_tGroupFilters;
  FilterList_t m_tUserFilters;
  ContextList_t m_tContexts;
  ContextListMap_t m_tContextsExclude;
  ContextConstList_t m_tContextsExcludeGroup;
};

#endif
