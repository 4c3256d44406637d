/*
 * Gives the remote interface's records equality, stream output, stream input and byte size. A
 * macro ties a record's fields into a tuple and unpacks it into the small templates, which pass
 * each field on to the stream or to a size function. A record nested in another goes through the
 * same operators as a plain field. The category list is a bare vector, so it has its own
 * functions, with a count in front.
 */
#include "KxQRMServiceRecords.h"

#include <tuple>

#include "KxCommStream.h"

// Each record lists its fields once, in wire order; comparison, writing,
// reading and sizes all follow that list.
namespace {

template <class... F>
void WriteAll(KxCommStream& s, const F&... f) {
  (s << ... << f);
}
// Fields are filled in place from left to right, so an exception on a short stream leaves the
// earlier fields already overwritten.
template <class... F>
void ReadAll(KxCommStream& s, F&... f) {
  (s >> ... >> f);
}
// Numbers, texts and addresses are measured by the stream class; another type goes to its record's
// own GetSize, which is how the two parts of KxFSDynamicHttpV8Result are added up.
template <class T>
uint32_t SizeOf(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, KxWString> || std::is_same_v<T, KxInetAddress>) {
    return KxCommStream::GetSize(v);
  } else {
    return GetSize(v);
  }
}
// Starting from 0u keeps the sum unsigned. KxFSPortResult gives 2 + 2 + 2 + 4 = 10.
template <class... F>
uint32_t SizeAll(const F&... f) {
  return (0u + ... + SizeOf(f));
}

}  // namespace

// The field lists are written in terms of r, so each function made here needs a record of that
// name; the comparison uses a lambda to give a and b that name in turn. std::tie holds references,
// so nothing is copied and reading writes straight into the record.
#define KX_FS_RECORD(T, ...)                                                                      \
  bool operator==(const T& a, const T& b) {                                                       \
    auto fields = [](const T& r) { return std::tie(__VA_ARGS__); };                               \
    return fields(a) == fields(b);                                                                \
  }                                                                                               \
  KxCommStream& operator<<(KxCommStream& s, const T& r) {                                         \
    std::apply([&](const auto&... f) { WriteAll(s, f...); }, std::tie(__VA_ARGS__));              \
    return s;                                                                                     \
  }                                                                                               \
  KxCommStream& operator>>(KxCommStream& s, T& r) {                                               \
    std::apply([&](auto&... f) { ReadAll(s, f...); }, std::tie(__VA_ARGS__));                     \
    return s;                                                                                     \
  }                                                                                               \
  uint32_t GetSize(const T& r) {                                                                  \
    return std::apply([](const auto&... f) { return SizeAll(f...); }, std::tie(__VA_ARGS__));     \
  }

// Changing the order or number of fields in a list changes the wire format, so both ends must
// change together.
KX_FS_RECORD(KxFSHttpRequest, r.m_serviceType, r.m_sourceAddress, r.m_destAddress, r.m_url, r.m_user,
             r.m_userAgent, r.m_language)
KX_FS_RECORD(KxFSHttpResult, r.m_lookupCode, r.m_disposition, r.m_category, r.m_blockMessage, r.m_keyword,
             r.m_cacheCode, r.m_cacheTime, r.m_detail)
KX_FS_RECORD(KxFSPortRequest, r.m_port, r.m_sourceAddress, r.m_destAddress, r.m_protocolId)
KX_FS_RECORD(KxFSPortResult, r.m_lookupCode, r.m_disposition, r.m_logRequest, r.m_cacheTime)
KX_FS_RECORD(KxFSHttpLogRequest, r.m_time, r.m_serviceType, r.m_sourceAddress, r.m_destAddress, r.m_url,
             r.m_lookupCode, r.m_disposition, r.m_category, r.m_bytesSent, r.m_bytesReceived, r.m_duration,
             r.m_user, r.m_keyword)
KX_FS_RECORD(KxFSPortLogRequest, r.m_time, r.m_serviceType, r.m_sourceAddress, r.m_destAddress, r.m_port,
             r.m_protocolName, r.m_lookupCode, r.m_disposition, r.m_bytesSent, r.m_bytesReceived, r.m_duration,
             r.m_user)
KX_FS_RECORD(KxFSDynamicHttpV6Request, r.m_serviceType, r.m_sourceAddress, r.m_destAddress, r.m_url, r.m_user,
             r.m_userAgent, r.m_language)
KX_FS_RECORD(KxFSDynamicHttpV6Result, r.m_lookupCode, r.m_disposition, r.m_category, r.m_blockMessage,
             r.m_keyword, r.m_detail, r.m_user, r.m_roleId)
KX_FS_RECORD(KxFSURLCLoudAppLookupResponse, r.m_cloudAppId, r.m_cloudAppName, r.m_cloudAppRiskLevel,
             r.m_cloudAppTypeId, r.m_cloudAppTypeName, r.m_cloudAppIsSanctionedApp)
KX_FS_RECORD(KxFSDynamicHttpV8Result, r.v6result, r.cloudAppResult)

#undef KX_FS_RECORD

KxCommStream& operator<<(KxCommStream& s, const KxFSURLCategoryLookupResponse& v) {
  s << static_cast<uint32_t>(v.size());
  for (unsigned int c : v) s << static_cast<uint32_t>(c);
  return s;
}

KxCommStream& operator>>(KxCommStream& s, KxFSURLCategoryLookupResponse& v) {
  uint32_t count = s.ReadCount(4);
  // Drops whatever the vector held, so a longer old list leaves no tail behind.
  v.assign(count, 0);
  for (auto& c : v) {
    uint32_t n;
    s >> n;
    c = n;
  }
  return s;
}

// Must agree with what operator<< writes: two numbers take 4 + 2 * 4 = 12 bytes.
uint32_t GetSize(const KxFSURLCategoryLookupResponse& v) { return 4 + 4 * static_cast<uint32_t>(v.size()); }
