/*
 * Forwards each directory agent operation to a remote service as one request and one reply. A
 * method sends its inputs through Exchange and returns early with the error if that fails;
 * otherwise it decodes the reply and returns the code obtained from it. Where ReadAll is used,
 * outputs are read into locals and handed to the caller only once the whole reply has been read.
 */
#include "KxDAServiceProxy.h"

#include "KxProxyExchange.h"

namespace kxdaserviceproxy {

namespace M = KxDAServiceMethods;
using kxproxy::Exchange;
using kxproxy::ReadAll;
using kxproxy::ReadReply;

// An enumeration's output, read as i32.
template <class E>
struct EnumOut {
  E value{};
};
// Goes through int32_t because the enumeration's own width may differ from the i32 on the wire.
// The number is cast as it is, so both ends must number their enumerators alike.
template <class E>
KxCommStream& operator>>(KxCommStream& s, EnumOut<E>& v) {
  int32_t raw = 0;
  s >> raw;
  v.value = static_cast<E>(raw);
  return s;
}

// The status and list outputs of Query and Find.
KxErrorCode ReadStatusAndList(KxMessage& reply, DASTestStatus& status, StringList_wt& result) {
  EnumOut<DASTestStatus> statusOut;
  StringList_wt resultOut;
  KxErrorCode code = 0;
  // A reply that breaks off inside the list leaves both of the caller's outputs untouched, so a
  // new status is never paired with an old list.
  if (ReadAll(reply, code, statusOut, resultOut)) {
    status = statusOut.value;
    result = std::move(resultOut);
  }
  return code;
}

}  // namespace kxdaserviceproxy

namespace dsp = kxdaserviceproxy;

// Expands to plain statements rather than a block, because the method goes on to use reply and the
// early return must leave the method itself. It can thus appear only once in a scope. __VA_OPT__
// drops the comma when there are no inputs, as in GetStatus.
#define KX_DAS_EXCHANGE(name, ...)                                                                           \
  KxMessage reply;                                                                                           \
  KxErrorCode sent = dsp::Exchange([this](KxMessage& q, KxMessage& a) { return Send(q, a); }, name, reply \
                                   __VA_OPT__(, ) __VA_ARGS__);                                              \
  if (sent) return sent;

KxErrorCode KxDAServiceProxy::Test(const DAServiceConnect& host, const DAServiceContext& context,
                                   DASTestStatus& status) {
  KX_DAS_EXCHANGE(dsp::M::TEST, host, context)
  dsp::EnumOut<DASTestStatus> out;
  KxErrorCode code = 0;
  if (dsp::ReadAll(reply, code, out)) status = out.value;
  return code;
}

KxErrorCode KxDAServiceProxy::Reset(const KxWString& hostname, const unsigned short& port) {
  // The cast fixes the port at 16 bits on the wire, whatever the width of unsigned short.
  KX_DAS_EXCHANGE(dsp::M::RESET, hostname, static_cast<uint16_t>(port))
  return dsp::ReadReply(reply);
}

KxErrorCode KxDAServiceProxy::Update(const KxWString& hostname, const unsigned short& port) {
  KX_DAS_EXCHANGE(dsp::M::UPDATE, hostname, static_cast<uint16_t>(port))
  return dsp::ReadReply(reply);
}

KxErrorCode KxDAServiceProxy::GetStatus(DASStatusData& status) {
  KX_DAS_EXCHANGE(dsp::M::GET_STATUS)
  return dsp::ReadReply(reply, status);
}

KxErrorCode KxDAServiceProxy::ApplyFilter(const KxWString& pattern, const KxWString& replace, const KxWString& text,
                                          const DASFilterTypeLcl& type, KxWString& result,
                                          DASFilterStatusLcl& status) {
  KX_DAS_EXCHANGE(dsp::M::APPLY_FILTER, pattern, replace, text, static_cast<int32_t>(type))
  KxWString resultOut;
  dsp::EnumOut<DASFilterStatusLcl> statusOut;
  KxErrorCode code = 0;
  // The text precedes the status here, whereas Query and Find read the status first. The arguments
  // of ReadAll must follow the order of the outputs in the reply.
  if (dsp::ReadAll(reply, code, resultOut, statusOut)) {
    result = std::move(resultOut);
    status = statusOut.value;
  }
  return code;
}

KxErrorCode KxDAServiceProxy::TestDependency(const DAServiceConnect& host, const DAServiceContext& rootContext,
                                             const DASContextList_wt& contexts, DASTestStatus& rootStatus,
                                             DASContextDependencyList_wt& depends) {
  KX_DAS_EXCHANGE(dsp::M::TEST_DEPENDENCY, host, rootContext, contexts)
  dsp::EnumOut<DASTestStatus> statusOut;
  DASContextDependencyList_wt dependsOut;
  KxErrorCode code = 0;
  if (dsp::ReadAll(reply, code, statusOut, dependsOut)) {
    rootStatus = statusOut.value;
    depends = std::move(dependsOut);
  }
  return code;
}

KxErrorCode KxDAServiceProxy::Query(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                                    const unsigned& startIndex, const unsigned& resultMax, const bool& dropCache,
                                    DASTestStatus& status, StringList_wt& result) {
  // The paging values are sent although KxDAService ignores them, which keeps the request in step
  // with the interface.
  KX_DAS_EXCHANGE(dsp::M::QUERY, host, context, filter, static_cast<uint32_t>(startIndex),
                  static_cast<uint32_t>(resultMax), dropCache)
  return dsp::ReadStatusAndList(reply, status, result);
}

KxErrorCode KxDAServiceProxy::Find(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                                   const KxWString& name, const unsigned& startIndex, const unsigned& resultMax,
                                   const bool& dropCache, const DASSearchType& searchType, DASTestStatus& status,
                                   StringList_wt& result) {
  // Inputs go out in parameter order. Filter and name are both wide strings, so swapping them
  // would still decode but search for the wrong thing.
  KX_DAS_EXCHANGE(dsp::M::FIND, host, context, filter, name, static_cast<uint32_t>(startIndex),
                  static_cast<uint32_t>(resultMax), dropCache, static_cast<int32_t>(searchType))
  return dsp::ReadStatusAndList(reply, status, result);
}

#undef KX_DAS_EXCHANGE
