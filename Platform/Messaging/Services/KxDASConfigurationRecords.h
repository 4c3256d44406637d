/*
 * Defines the data that KxDASConfigurationBase exchanges: GetDASConfig fills a whole DASConfig_wt,
 * while SetDASStatus takes a DASStatus_wt alone. Lists and strings are held by value, so copying a
 * configuration copies every forest, context and filter below it. Numbers and enumerations have
 * initial values, so a default-constructed record is never indeterminate.
 */
#ifndef KXDASCONFIGURATIONRECORDS_H
#define KXDASCONFIGURATIONRECORDS_H

#include <cstdint>
#include <vector>

#include "KxWString.h"

// The records of the directory agent's configuration accessor: its forests
// with their contexts and filters, the status block and the whole record.
// Plain values. The enumerations are shared with the agent's own interface.

enum DASScopeType : int32_t { SCOPE_NONE = 0, SCOPE_ONELEVEL = 1, SCOPE_SUBTREE = 2 };
enum DASFilterType : int32_t { WILDCARD = 0, REGEX = 1 };
// Success is 0, so "no status" needs a value of its own, -1; a zeroed field would read as success.
enum DASStatusType : int32_t {
  STATUS_NONE = -1,
  STATUS_SUCCESS = 0,
  STATUS_NETWORK = 1,
  STATUS_AUTH = 2,
  STATUS_OTHER = 3
};

struct DASFilter_wt {
  DASFilterType type = WILDCARD;
  KxWString pattern;
  KxWString replace;
};
typedef std::vector<DASFilter_wt> DASFilterList_wt;

// By default a context covers the subtree for both users and groups, is not excluded and has
// custom filters off with both filter texts empty.
struct DASDirectoryForestContext_wt {
  KxWString context;
  DASScopeType userScope = SCOPE_SUBTREE;
  DASScopeType groupScope = SCOPE_SUBTREE;
  std::uint8_t exclude = 0;
  std::uint32_t level = 1;
  std::uint8_t includeGroupUsers = 1;
  std::uint8_t useCustomFilters = 0;
  KxWString userFilter;
  KxWString groupFilter;
};
typedef std::vector<DASDirectoryForestContext_wt> DASDirectoryForestContextList_wt;

struct DASDirectoryForest_wt {
  KxWString hostname;
  DASDirectoryForestContextList_wt contexts;
  DASFilterList_wt groupFilters;
  DASFilterList_wt userFilters;
};
typedef std::vector<DASDirectoryForest_wt> DASDirectoryForestList_wt;

struct DASStatus_wt {
  std::uint32_t timestamp = 0;
  // Both start as STATUS_NONE, so a fresh block with all counters at 0 differs from a successful
  // run that processed nothing.
  DASStatusType dsStatus = STATUS_NONE;
  DASStatusType ssStatus = STATUS_NONE;
  std::uint32_t groupsProcessed = 0;
  std::uint32_t groupsAdded = 0;
  std::uint32_t groupsDeleted = 0;
  std::uint32_t groupsModified = 0;
  std::uint32_t groupsFiltered = 0;
  std::uint32_t usersProcessed = 0;
  std::uint32_t usersAdded = 0;
  std::uint32_t usersDeleted = 0;
  std::uint32_t usersModified = 0;
  std::uint32_t usersFiltered = 0;
  std::uint32_t usersFilteredNoEmail = 0;
  std::uint32_t usersFilteredBadEmail = 0;
};

struct DASConfig_wt {
  DASStatus_wt status;
  DASDirectoryForestList_wt forests;
  std::uint16_t diagPort = 0;
  std::uint8_t days = 0;
  std::uint8_t startHour = 0;
  std::uint8_t endHour = 0;
  std::uint16_t syncServicePort = 0;
  KxWString syncServiceAddress;
};

#endif
