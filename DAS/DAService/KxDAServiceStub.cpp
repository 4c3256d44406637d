// The directory agent stub's dispatch of the eight operations by name.

#include "KxCommException.h"
#include "KxDAServiceBase.h"
#include "KxServiceImpl.h"

namespace kxdaservicestub {

typedef KxServiceStub<KxDAServiceBase> Stub;
namespace M = KxDAServiceMethods;

// Used for an enumeration that follows the other inputs. An unlisted value is passed on to the
// service as it came.
template <class E>
E ReadEnum(KxMessage& m) {
  int32_t raw = 0;
  m >> raw;
  return static_cast<E>(raw);
}

// A request that cannot be read whole reaches no service.
KxErrorCode Refuse(Stub& stub, KxMessage& request) {
  // The last argument is the size of the outputs after the code; with 0 the reply is the code
  // alone, which the proxy takes as a failed exchange.
  KxResponse reply(request, ERR_COMMF_INVALID_MESSAGE, 0);
  return stub.Send(reply);
}

// The pattern of all the handlers: read every input, call the service, then reply with its code
// and the outputs. Reading comes first so that a short request throws before the service has done
// anything. The outputs are sent even when the code is not 0, and a status the service leaves
// alone goes out as TEST_SUCCESS.
KxErrorCode CallTest(Stub& stub, KxMessage& m) {
  DAServiceConnect host;
  DAServiceContext context;
  m >> host >> context;
  DASTestStatus status = TEST_SUCCESS;
  KxErrorCode code = stub.m_pService->Test(host, context, status);
  KxResponse reply(m, code, 4);
  reply << static_cast<int32_t>(status);
  return stub.Send(reply);
}

// Reset and Update take the same arguments and return only a code. With the method as a template
// argument, each instance is an ordinary function that fits the pointer in kMethods.
template <KxErrorCode (KxDAServiceBase::*Method)(const KxWString&, const unsigned short&)>
KxErrorCode CallServer(Stub& stub, KxMessage& m) {
  KxWString hostname;
  uint16_t port = 0;
  m >> hostname >> port;
  const unsigned short p = port;
  KxErrorCode code = (stub.m_pService->*Method)(hostname, p);
  KxResponse reply(m, code, 0);
  return stub.Send(reply);
}

KxErrorCode CallGetStatus(Stub& stub, KxMessage& m) {
  DASStatusData status;
  KxErrorCode code = stub.m_pService->GetStatus(status);
  // The operation has no inputs to read; the size is 76 bytes whatever the values are.
  KxResponse reply(m, code, GetSize(status));
  reply << status;
  return stub.Send(reply);
}

KxErrorCode CallApplyFilter(Stub& stub, KxMessage& m) {
  KxWString pattern, replace, text;
  m >> pattern >> replace >> text;
  const DASFilterTypeLcl type = ReadEnum<DASFilterTypeLcl>(m);
  KxWString result;
  DASFilterStatusLcl status = LCL_FILTER_OK;
  KxErrorCode code = stub.m_pService->ApplyFilter(pattern, replace, text, type, result, status);
  // The text goes before the status, and the size needs the final result, so the reply can only be
  // made after the call.
  KxResponse reply(m, code, KxCommStream::GetSize(result) + 4);
  reply << result << static_cast<int32_t>(status);
  return stub.Send(reply);
}

KxErrorCode CallTestDependency(Stub& stub, KxMessage& m) {
  DAServiceConnect host;
  DAServiceContext root;
  DASContextList_wt contexts;
  m >> host >> root >> contexts;
  DASTestStatus rootStatus = TEST_SUCCESS;
  DASContextDependencyList_wt depends;
  KxErrorCode code = stub.m_pService->TestDependency(host, root, contexts, rootStatus, depends);
  // With two dependencies this is 4 for the status, 4 for the count and 8 for the elements, 16
  // bytes after the code.
  KxResponse reply(m, code, 4 + GetSize(depends));
  reply << static_cast<int32_t>(rootStatus) << depends;
  return stub.Send(reply);
}

// The common reply of Query and Find: the status and then the strings, with the service's code in
// front.
KxErrorCode ReplyList(Stub& stub, KxMessage& m, KxErrorCode code, DASTestStatus status, const StringList_wt& result) {
  KxResponse reply(m, code, 4 + GetSize(result));
  reply << static_cast<int32_t>(status) << result;
  return stub.Send(reply);
}

KxErrorCode CallQuery(Stub& stub, KxMessage& m) {
  DAServiceConnect host;
  KxWString context, filter;
  uint32_t startIndex = 0, resultMax = 0;
  bool dropCache = false;
  m >> host >> context >> filter >> startIndex >> resultMax >> dropCache;
  const unsigned start = startIndex, max = resultMax;
  DASTestStatus status = TEST_SUCCESS;
  StringList_wt result;
  KxErrorCode code = stub.m_pService->Query(host, context, filter, start, max, dropCache, status, result);
  return ReplyList(stub, m, code, status, result);
}

KxErrorCode CallFind(Stub& stub, KxMessage& m) {
  DAServiceConnect host;
  KxWString context, filter, name;
  uint32_t startIndex = 0, resultMax = 0;
  bool dropCache = false;
  m >> host >> context >> filter >> name >> startIndex >> resultMax >> dropCache;
  // Last in the request, after dropCache, as the proxy sends it; reading it earlier would shift
  // the fields that follow.
  const DASSearchType searchType = ReadEnum<DASSearchType>(m);
  const unsigned start = startIndex, max = resultMax;
  DASTestStatus status = TEST_SUCCESS;
  StringList_wt result;
  KxErrorCode code =
      stub.m_pService->Find(host, context, filter, name, start, max, dropCache, searchType, status, result);
  return ReplyList(stub, m, code, status, result);
}

struct Method {
  const char* name;
  KxErrorCode (*call)(Stub&, KxMessage&);
};

// The names are the full wire names, such as "Test1", and are unique, so the order of the entries
// does not matter. A new operation needs a handler and an entry here, or its calls fall through to
// Handle.
const Method kMethods[] = {
    {M::TEST, CallTest},
    {M::RESET, CallServer<&KxDAServiceBase::Reset>},
    {M::UPDATE, CallServer<&KxDAServiceBase::Update>},
    {M::GET_STATUS, CallGetStatus},
    {M::APPLY_FILTER, CallApplyFilter},
    {M::TEST_DEPENDENCY, CallTestDependency},
    {M::QUERY, CallQuery},
    {M::FIND, CallFind},
};

}  // namespace kxdaservicestub

// Entry point for each message to this service. Calls that match the table go to their handler;
// the rest, such as the version query, go to the generic Handle. Requests that cannot be read are
// answered with ERR_COMMF_INVALID_MESSAGE.
template <>
KxErrorCode KxServiceStub<KxDAServiceBase>::Receive(KxMessage& message) {
  namespace dss = kxdaservicestub;
  // The null check has to come before the dispatch, because the handlers use m_pService without
  // testing it.
  if (message.GetType() != KxMessage::METHOD || m_pService == nullptr) return Handle(message);
  KxString name;
  try {
    message >> name;
  } catch (const KxCommException&) {
    return dss::Refuse(*this, message);
  }
  for (const dss::Method& m : dss::kMethods) {
    if (name != m.name) continue;  // exact: same length, same bytes
    try {
      return m.call(*this, message);
    } catch (const KxCommException& e) {
      // Only reads throw here: the service was not called.
      if (e.GetCode() != ERR_COMMF_INVALID_MESSAGE) throw;
      // An answer is sent even so; without one the caller would wait for a reply until its
      // time-out.
      return dss::Refuse(*this, message);
    }
  }
  return Handle(message);
}
