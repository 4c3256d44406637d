#ifndef KXDASERVICEBASE_H
#define KXDASERVICEBASE_H

#include <cstdint>

#include "KxCommStream.h"
#include "KxDAServiceTypes.h"
#include "KxErrorCode.h"
#include "KxService.h"
#include "KxServiceStub.h"
#include "KxString.h"
#include "KxWString.h"

// The service name under which the framework registers and locates the
// directory agent, and the version of its remote interface.
constexpr const char KXDASERVICE_NAME[] = "KxDAService";
constexpr int KXDASERVICE_VERSION = 5;

// The directory agent's remote interface. Every operation returns 0 or an
// error code; a call travels as a METHOD message named after the operation
// with "1" appended (KxDAServiceMethods), the inputs after the name, and
// the reply carries the code followed by every output, also when the code
// is not 0. Implemented in process by KxDAService and remotely by
// KxDAServiceProxy; the factory g_KxDAServiceFactory hands out either.
class KxDAServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return KXDASERVICE_NAME; }
  KxString GetName() override { return GetServiceName(); }

  virtual KxErrorCode Test(const DAServiceConnect& host, const DAServiceContext& context, DASTestStatus& status) = 0;
  virtual KxErrorCode Reset(const KxWString& hostname, const unsigned short& port) = 0;
  virtual KxErrorCode Update(const KxWString& hostname, const unsigned short& port) = 0;
  virtual KxErrorCode GetStatus(DASStatusData& status) = 0;
  virtual KxErrorCode ApplyFilter(const KxWString& pattern, const KxWString& replace, const KxWString& text,
                                  const DASFilterTypeLcl& type, KxWString& result, DASFilterStatusLcl& status) = 0;
  virtual KxErrorCode TestDependency(const DAServiceConnect& host, const DAServiceContext& rootContext,
                                     const DASContextList_wt& contexts, DASTestStatus& rootStatus,
                                     DASContextDependencyList_wt& depends) = 0;
  // startIndex, resultMax and dropCache travel but page nothing.
  virtual KxErrorCode Query(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                            const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                            DASTestStatus& status, StringList_wt& result) = 0;
  virtual KxErrorCode Find(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                           const KxWString& name, const unsigned& startIndex, const unsigned& resultMax,
                           const bool& dropCache, const DASSearchType& searchType, DASTestStatus& status,
                           StringList_wt& result) = 0;
};

// The method-name strings, in dispatch order.
namespace KxDAServiceMethods {
constexpr const char TEST[] = "Test1";
constexpr const char RESET[] = "Reset1";
constexpr const char UPDATE[] = "Update1";
constexpr const char GET_STATUS[] = "GetStatus1";
constexpr const char APPLY_FILTER[] = "ApplyFilter1";
constexpr const char TEST_DEPENDENCY[] = "TestDependency1";
constexpr const char QUERY[] = "Query1";
constexpr const char FIND[] = "Find1";
}  // namespace KxDAServiceMethods

// The records' items, in declared field order (enumerations as i32, flags
// as u8). A connect record carries its password's stored form, which the
// reader keeps as stored (SetPassword(text, true)): it is never plain text
// in transit. Reads throw KxCommException (ERR_COMMF_INVALID_MESSAGE) when
// an item does not fit; counts are checked against the bytes left before
// anything is allocated.
KxCommStream& operator<<(KxCommStream& s, const DAServiceConnect& v);
KxCommStream& operator>>(KxCommStream& s, DAServiceConnect& v);
uint32_t GetSize(const DAServiceConnect& v);
KxCommStream& operator<<(KxCommStream& s, const DAServiceContext& v);
KxCommStream& operator>>(KxCommStream& s, DAServiceContext& v);
uint32_t GetSize(const DAServiceContext& v);
KxCommStream& operator<<(KxCommStream& s, const DASStatusData& v);
KxCommStream& operator>>(KxCommStream& s, DASStatusData& v);
uint32_t GetSize(const DASStatusData& v);
// A string list: the u32 count, then each wide string.
KxCommStream& operator<<(KxCommStream& s, const StringList_wt& v);
KxCommStream& operator>>(KxCommStream& s, StringList_wt& v);
uint32_t GetSize(const StringList_wt& v);
// A context list: the u32 count, then each context.
KxCommStream& operator<<(KxCommStream& s, const DASContextList_wt& v);
KxCommStream& operator>>(KxCommStream& s, DASContextList_wt& v);
uint32_t GetSize(const DASContextList_wt& v);
// A dependency list: the u32 count, then each dependency as i32.
KxCommStream& operator<<(KxCommStream& s, const DASContextDependencyList_wt& v);
KxCommStream& operator>>(KxCommStream& s, DASContextDependencyList_wt& v);
uint32_t GetSize(const DASContextDependencyList_wt& v);

// The stub's dispatch: a METHOD whose name equals one of the eight exactly
// reads its request, calls the service and sends the reply; a request that
// cannot be read whole (a count larger than the message, an item past its
// end) is answered ERR_COMMF_INVALID_MESSAGE without calling the service;
// anything else goes to Handle.
template <>
KxErrorCode KxServiceStub<KxDAServiceBase>::Receive(KxMessage& message);

#endif
