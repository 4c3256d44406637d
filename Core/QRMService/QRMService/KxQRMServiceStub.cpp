// The filtering service stub's dispatch of the eleven methods by name.

#include <cstring>

#include "KxQRMServiceBase.h"
#include "KxServiceImpl.h"

namespace {

typedef KxServiceStub<KxQRMServiceBase> Stub;
namespace M = KxQRMServiceMethods;

// The result goes out whatever the code is, so a failed call still carries a result record.
// GetSize has to agree with what the stream operator writes, because the response is given the
// size before the data.
template <class Result>
KxErrorCode Reply(Stub& stub, KxMessage& request, KxErrorCode code, const Result& result) {
  KxResponse reply(request, code, GetSize(result));
  reply << result;
  return stub.Send(reply);
}

// The size is 0 because nothing follows the code.
KxErrorCode ReplyCodeOnly(Stub& stub, KxMessage& request, KxErrorCode code) {
  KxResponse reply(request, code, 0);
  return stub.Send(reply);
}

// A method taking one request record and filling one result record.
template <class Request, class Result, KxErrorCode (KxQRMServiceBase::*Method)(const Request&, Result&)>
KxErrorCode RecordCall(Stub& stub, KxMessage& m) {
  Request request;
  m >> request;
  Result result;
  // The method is a template argument, not a parameter, so every instantiation is a plain function
  // that fits the call pointer in kMethods.
  KxErrorCode code = (stub.m_pService->*Method)(request, result);
  return Reply(stub, m, code, result);
}

// A method taking one request record and giving no results.
template <class Request, KxErrorCode (KxQRMServiceBase::*Method)(const Request&)>
KxErrorCode LogCall(Stub& stub, KxMessage& m) {
  Request request;
  m >> request;
  return ReplyCodeOnly(stub, m, (stub.m_pService->*Method)(request));
}

KxErrorCode CategoryLookup(Stub& stub, KxMessage& m) {
  KxWString url;
  KxInetAddress address;
  // The order of extraction is the argument order of the message: url, then address.
  m >> url >> address;
  KxFSURLCategoryLookupResponse categories;
  KxErrorCode code = stub.m_pService->URLCategoryLookup(url, address, categories);
  return Reply(stub, m, code, categories);
}

KxErrorCode CategoryLookupWithRole(Stub& stub, KxMessage& m) {
  KxWString url;
  KxInetAddress address;
  uint32_t role;
  m >> url >> address >> role;
  // The role is read through a 32-bit type, which fixes its width in the message, and is then
  // passed on as unsigned int.
  unsigned int r = role;
  KxFSURLCategoryLookupResponse categories;
  KxErrorCode code = stub.m_pService->URLCategoryLookupWithRole(url, address, r, categories);
  return Reply(stub, m, code, categories);
}

KxErrorCode CloudAppLookup(Stub& stub, KxMessage& m) {
  KxWString url;
  KxInetAddress address;
  m >> url >> address;
  KxFSURLCLoudAppLookupResponse result, embedded;
  KxErrorCode code = stub.m_pService->URLCloudAppLookup(url, address, result, embedded);
  // Two records share one response, so its size is the sum of both, and a reader has to take them
  // in the order written: result, then embedded.
  KxResponse reply(m, code, GetSize(result) + GetSize(embedded));
  reply << result << embedded;
  return stub.Send(reply);
}

struct Method {
  const char* name;
  KxErrorCode (*call)(Stub&, KxMessage&);
};

// Searched from the top by Receive. Both dynamic lookups take the V6 request and differ in their
// result type.
const Method kMethods[] = {
    {M::HTTP_LOOKUP, RecordCall<KxFSHttpRequest, KxFSHttpResult, &KxQRMServiceBase::HttpLookup>},
    {M::HTTP_LOOKUP_AND_LOG, RecordCall<KxFSHttpRequest, KxFSHttpResult, &KxQRMServiceBase::HttpLookupAndLog>},
    {M::HTTP_LOG, LogCall<KxFSHttpLogRequest, &KxQRMServiceBase::HttpLog>},
    {M::PORT_LOOKUP, RecordCall<KxFSPortRequest, KxFSPortResult, &KxQRMServiceBase::PortLookup>},
    {M::PORT_LOOKUP_AND_LOG, RecordCall<KxFSPortRequest, KxFSPortResult, &KxQRMServiceBase::PortLookupAndLog>},
    {M::PORT_LOG, LogCall<KxFSPortLogRequest, &KxQRMServiceBase::PortLog>},
    {M::DYNAMIC_HTTP_LOOKUP_V6,
     RecordCall<KxFSDynamicHttpV6Request, KxFSDynamicHttpV6Result, &KxQRMServiceBase::DynamicHttpLookupV6>},
    {M::URL_CATEGORY_LOOKUP, CategoryLookup},
    {M::URL_CATEGORY_LOOKUP_WITH_ROLE, CategoryLookupWithRole},
    {M::DYNAMIC_HTTP_LOOKUP_V8,
     RecordCall<KxFSDynamicHttpV6Request, KxFSDynamicHttpV8Result, &KxQRMServiceBase::DynamicHttpLookupV8>},
    {M::URL_CLOUD_APP_LOOKUP, CloudAppLookup},
};

}  // namespace

// Handles METHOD messages while a service is set; other messages, and names not in the table, go
// on to Handle.
template <>
KxErrorCode KxServiceStub<KxQRMServiceBase>::Receive(KxMessage& message) {
  if (message.GetType() == KxMessage::METHOD && m_pService != nullptr) {
    KxString name;
    // Reading the name leaves the message at the first argument, where the handlers start to read.
    message >> name;
    for (const Method& m : kMethods)
      if (name == m.name) return m.call(*this, message);  // exact: same length, same bytes
  }
  return Handle(message);
}
