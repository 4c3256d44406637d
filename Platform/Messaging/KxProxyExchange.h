#ifndef KXPROXYEXCHANGE_H
#define KXPROXYEXCHANGE_H

#include <cstdint>
#include <tuple>
#include <utility>

#include "KxCommException.h"
#include "KxCommStream.h"
#include "KxErrorCode.h"
#include "KxInetAddress.h"
#include "KxMessage.h"
#include "KxString.h"
#include "KxWString.h"

// The marshalling shared by the generated operations of remote proxies: one
// METHOD request of a name and its inputs, and the reply read as the
// service's code and the outputs.
namespace kxproxy {

inline uint32_t ItemSize(const char* name) { return KxCommStream::GetSize(name); }
inline uint32_t ItemSize(const KxString& v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(const KxWString& v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(const KxInetAddress& v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(uint8_t v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(uint16_t v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(uint32_t v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(int32_t v) { return KxCommStream::GetSize(v); }
inline uint32_t ItemSize(bool v) { return KxCommStream::GetSize(v); }
// A record: its own GetSize, found by argument-dependent lookup.
template <class Record>
uint32_t ItemSize(const Record& r) {
  return GetSize(r);
}

// Builds the request of `name` with `args` and exchanges it through `send`
// (the proxy's Send(request, reply)); returns what `send` returns.
template <class Send, class... Args>
KxErrorCode Exchange(Send send, const char* name, KxMessage& reply, const Args&... args) {
  KxMessage request(KxMessage::METHOD, (ItemSize(name) + ... + ItemSize(args)));
  request << name;
  ((request << args), ...);
  return send(request, reply);
}

// Reads the service's code and the outputs into copies and hands them to
// `out` only when the whole reply could be read; false, with the read's
// code in `code`, otherwise.
template <class... Results>
bool ReadAll(KxMessage& reply, KxErrorCode& code, Results&... out) {
  try {
    uint32_t service;
    reply >> service;
    std::tuple<Results...> read;
    std::apply([&](auto&... r) { ((reply >> r), ...); }, read);
    std::tie(out...) = std::move(read);
    code = service;
    return true;
  } catch (const KxCommException& e) {
    code = e.GetCode();
    return false;
  }
}

// ReadAll's code: the service's, or the read's.
template <class... Results>
KxErrorCode ReadReply(KxMessage& reply, Results&... out) {
  KxErrorCode code = 0;
  ReadAll(reply, code, out...);
  return code;
}

}  // namespace kxproxy

#endif
