#ifndef KXDASERVICETYPES_H
#define KXDASERVICETYPES_H

#include <cstdint>
#include <vector>

#include "KxBROVLEPassword.h"
#include "KxDASConfigurationRecords.h"
#include "KxWString.h"

// The records and enumerations that the directory agent's remote interface
// carries. The interface forms end in "Lcl"; the service's own forms have
// the same values and convert by value. Every enumeration travels as a
// signed 32-bit integer. (DASScopeType, DASFilterType and DASStatusType come
// from the configuration accessor's records.) Each has the fixed underlying
// type int32_t, so that any value a peer sends is a value of the type.

enum DASTestStatus : int32_t { TEST_SUCCESS = 0, CONNECT_FAIL = 1, AUTH_FAIL = 2, CONTEXT_FAIL = 3, DAS_ERROR = 4 };
enum DASStatus : int32_t { DAS_IDLE = 0, DAS_DS_SYNCHRONIZE = 1, DAS_SS_SYNCHRONIZE = 2 };
enum DASStatusTypeLcl : int32_t {
  LCL_STATUS_NONE = -1,
  LCL_STATUS_SUCCESS = 0,
  LCL_STATUS_NETWORK = 1,
  LCL_STATUS_AUTH = 2,
  LCL_STATUS_OTHER = 3
};
enum DASScopeTypeLcl : int32_t { LCL_NONE = 0, LCL_ONELEVEL = 1, LCL_SUBTREE = 2 };
enum DASFilterTypeLcl : int32_t { LCL_WILDCARD = 0, LCL_REGEX = 1 };
enum DASFilterStatusLcl : int32_t { LCL_FILTER_OK = 0, LCL_FILTER_ERROR = 1 };
enum DASContextDependency : int32_t {
  DAS_CD_NO_DEPENDENCY = 0,
  DAS_CD_DEPENDS_ON_ROOT_FULL = 1,
  DAS_CD_DEPENDS_ON_ROOT_USER = 2,
  DAS_CD_DEPENDS_ON_ROOT_GROUP = 3,
  DAS_CD_ROOT_DEPENDS_ON_FULL = 4,
  DAS_CD_ROOT_DEPENDS_ON_USER = 5,
  DAS_CD_ROOT_DEPENDS_ON_GROUP = 6,
  DAS_CD_ROOT_SAME = 7
};
enum DASSearchType : int32_t { DAS_FIND_ALL = 0, DAS_FIND_OU = 1, DAS_FIND_GROUP = 2, DAS_FIND_USER = 3 };

// How to reach and bind to one directory server. The password stays in the
// framework's enciphered stored form.
struct DAServiceConnect {
  KxWString hostname;
  std::uint16_t port = 0;
  KxWString user;
  KxBROVLEPassword pass;
};

// One directory context to test.
struct DAServiceContext {
  KxWString context;
  DASScopeTypeLcl userScope = LCL_NONE;
  DASScopeTypeLcl groupScope = LCL_NONE;
  std::uint8_t exclude = 0;
  std::uint32_t level = 0;
  std::uint8_t includeGroupUsers = 0;
  std::uint8_t useCustomFilters = 0;
  KxWString userFilter;
  KxWString groupFilter;
};

// The status report of the service.
struct DASStatusData {
  DASStatus lastStatus = DAS_IDLE;
  DASStatusTypeLcl lastSSStatus = LCL_STATUS_NONE;
  DASStatusTypeLcl lastDSStatus = LCL_STATUS_NONE;
  std::uint32_t lastSSSyncTime = 0;
  std::uint32_t lastDSSyncTime = 0;
  std::uint32_t nextUpdateTime = 0;
  std::uint32_t lastError = 0;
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

typedef std::vector<DAServiceContext> DASContextList_wt;
typedef std::vector<DASContextDependency> DASContextDependencyList_wt;
typedef std::vector<KxWString> StringList_wt;

#endif
