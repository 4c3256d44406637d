#ifndef KXQRMSERVICEBASE_H
#define KXQRMSERVICEBASE_H

#include <vector>

#include "KxInetAddress.h"
#include "KxQRMServiceRecords.h"
#include "KxService.h"
#include "KxServiceStub.h"

// The service name under which the framework locates the filtering service.
constexpr const char KXQRMSERVICE_NAME[] = "KxQRMService";

// The filtering service's remote interface. Every method returns 0 or an
// error code; a call travels as a METHOD message named after the method
// with "1" appended (KxQRMServiceMethods), the request items after the
// name, and the reply carries the code followed by every result item, also
// when the code is not 0. Implemented in process by KxQRMService and
// remotely by KxQRMServiceProxy; the factory hands out either.
class KxQRMServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return KXQRMSERVICE_NAME; }
  KxString GetName() override { return GetServiceName(); }

  virtual KxErrorCode HttpLookup(const KxFSHttpRequest& request, KxFSHttpResult& result) = 0;
  virtual KxErrorCode HttpLookupAndLog(const KxFSHttpRequest& request, KxFSHttpResult& result) = 0;
  virtual KxErrorCode HttpLog(const KxFSHttpLogRequest& request) = 0;
  virtual KxErrorCode PortLookup(const KxFSPortRequest& request, KxFSPortResult& result) = 0;
  virtual KxErrorCode PortLookupAndLog(const KxFSPortRequest& request, KxFSPortResult& result) = 0;
  virtual KxErrorCode PortLog(const KxFSPortLogRequest& request) = 0;
  virtual KxErrorCode DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& request,
                                          KxFSDynamicHttpV6Result& result) = 0;
  virtual KxErrorCode URLCategoryLookup(const KxWString& url, const KxInetAddress& address,
                                        std::vector<unsigned int>& categories) = 0;
  virtual KxErrorCode URLCategoryLookupWithRole(const KxWString& url, const KxInetAddress& address,
                                                const unsigned int& role, std::vector<unsigned int>& categories) = 0;
  virtual KxErrorCode DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& request,
                                          KxFSDynamicHttpV8Result& result) = 0;
  virtual KxErrorCode URLCloudAppLookup(const KxWString& url, const KxInetAddress& address,
                                        KxFSURLCLoudAppLookupResponse& result,
                                        KxFSURLCLoudAppLookupResponse& embeddedResult) = 0;
};

// The method-name strings, in dispatch order.
namespace KxQRMServiceMethods {
constexpr const char HTTP_LOOKUP[] = "HttpLookup1";
constexpr const char HTTP_LOOKUP_AND_LOG[] = "HttpLookupAndLog1";
constexpr const char HTTP_LOG[] = "HttpLog1";
constexpr const char PORT_LOOKUP[] = "PortLookup1";
constexpr const char PORT_LOOKUP_AND_LOG[] = "PortLookupAndLog1";
constexpr const char PORT_LOG[] = "PortLog1";
constexpr const char DYNAMIC_HTTP_LOOKUP_V6[] = "DynamicHttpLookupV61";
constexpr const char URL_CATEGORY_LOOKUP[] = "URLCategoryLookup1";
constexpr const char URL_CATEGORY_LOOKUP_WITH_ROLE[] = "URLCategoryLookupWithRole1";
constexpr const char DYNAMIC_HTTP_LOOKUP_V8[] = "DynamicHttpLookupV81";
constexpr const char URL_CLOUD_APP_LOOKUP[] = "URLCloudAppLookup1";
}  // namespace KxQRMServiceMethods

// The stub's dispatch: a METHOD whose name equals one of the eleven exactly
// reads its request, calls the service and sends the reply; anything else
// goes to Handle. What the service or a read throws leaves Receive without
// a reply.
template <>
KxErrorCode KxServiceStub<KxQRMServiceBase>::Receive(KxMessage& message);

#endif
