#ifndef KXQRMSERVICERECORDS_H
#define KXQRMSERVICERECORDS_H

#include <cstdint>
#include <vector>

#include "KxInetAddress.h"
#include "KxWString.h"

class KxCommStream;

// Request and result records of the filtering service's remote interface.
// Plain values compared field by field; number fields start at 0, texts
// empty. Each travels as its fields in declaration order, through the
// framework's stream items; GetSize gives the bytes a record occupies.

struct KxFSHttpRequest {
  uint32_t m_serviceType = 0;
  uint32_t m_sourceAddress = 0;  // IPv4
  uint32_t m_destAddress = 0;    // IPv4
  KxWString m_url;
  KxWString m_user;
  KxWString m_userAgent;
  KxWString m_language;
};

struct KxFSHttpResult {
  uint16_t m_lookupCode = 0;
  uint16_t m_disposition = 0;
  uint32_t m_category = 0;
  KxWString m_blockMessage;
  KxWString m_keyword;
  uint32_t m_cacheCode = 0;
  uint32_t m_cacheTime = 0;
  KxWString m_detail;
};

struct KxFSPortRequest {
  uint16_t m_port = 0;
  uint32_t m_sourceAddress = 0;
  uint32_t m_destAddress = 0;
  int16_t m_protocolId = 0;
};

struct KxFSPortResult {
  uint16_t m_lookupCode = 0;
  uint16_t m_disposition = 0;
  uint16_t m_logRequest = 0;
  uint32_t m_cacheTime = 0;
};

struct KxFSHttpLogRequest {
  uint32_t m_time = 0;
  uint32_t m_serviceType = 0;
  uint32_t m_sourceAddress = 0;
  uint32_t m_destAddress = 0;
  KxWString m_url;
  uint16_t m_lookupCode = 0;
  uint16_t m_disposition = 0;
  uint32_t m_category = 0;
  uint32_t m_bytesSent = 0;
  uint32_t m_bytesReceived = 0;
  uint32_t m_duration = 0;
  KxWString m_user;
  KxWString m_keyword;
};

struct KxFSPortLogRequest {
  uint32_t m_time = 0;
  uint32_t m_serviceType = 0;
  uint32_t m_sourceAddress = 0;
  uint32_t m_destAddress = 0;
  uint16_t m_port = 0;
  KxWString m_protocolName;
  uint16_t m_lookupCode = 0;
  uint16_t m_disposition = 0;
  uint32_t m_bytesSent = 0;
  uint32_t m_bytesReceived = 0;
  uint32_t m_duration = 0;
  KxWString m_user;
};

// The request of both dynamic lookups, with full (IPv4 or IPv6) addresses.
struct KxFSDynamicHttpV6Request {
  uint32_t m_serviceType = 0;
  KxInetAddress m_sourceAddress;
  KxInetAddress m_destAddress;
  KxWString m_url;
  KxWString m_user;
  KxWString m_userAgent;
  KxWString m_language;
};

struct KxFSDynamicHttpV6Result {
  uint16_t m_lookupCode = 0;
  uint16_t m_disposition = 0;
  uint16_t m_category = 0;  // 16 bits here
  KxWString m_blockMessage;
  KxWString m_keyword;
  KxWString m_detail;
  KxWString m_user;  // as resolved by the service
  uint32_t m_roleId = 0;
};

struct KxFSURLCLoudAppLookupResponse {
  int32_t m_cloudAppId = 0;  // -1: none
  KxWString m_cloudAppName;
  int16_t m_cloudAppRiskLevel = 0;
  int16_t m_cloudAppTypeId = 0;
  KxWString m_cloudAppTypeName;
  bool m_cloudAppIsSanctionedApp = false;
};

struct KxFSDynamicHttpV8Result {
  KxFSDynamicHttpV6Result v6result;
  KxFSURLCLoudAppLookupResponse cloudAppResult;
};

// Category numbers: a u32 count, then each number as u32.
typedef std::vector<unsigned int> KxFSURLCategoryLookupResponse;

#define KX_FS_RECORD_OPERATIONS(T)                  \
  bool operator==(const T& a, const T& b);          \
  inline bool operator!=(const T& a, const T& b) {  \
    return !(a == b);                               \
  }                                                 \
  KxCommStream& operator<<(KxCommStream& s, const T& r); \
  KxCommStream& operator>>(KxCommStream& s, T& r);  \
  uint32_t GetSize(const T& r);

KX_FS_RECORD_OPERATIONS(KxFSHttpRequest)
KX_FS_RECORD_OPERATIONS(KxFSHttpResult)
KX_FS_RECORD_OPERATIONS(KxFSPortRequest)
KX_FS_RECORD_OPERATIONS(KxFSPortResult)
KX_FS_RECORD_OPERATIONS(KxFSHttpLogRequest)
KX_FS_RECORD_OPERATIONS(KxFSPortLogRequest)
KX_FS_RECORD_OPERATIONS(KxFSDynamicHttpV6Request)
KX_FS_RECORD_OPERATIONS(KxFSDynamicHttpV6Result)
KX_FS_RECORD_OPERATIONS(KxFSURLCLoudAppLookupResponse)
KX_FS_RECORD_OPERATIONS(KxFSDynamicHttpV8Result)

#undef KX_FS_RECORD_OPERATIONS

// Reading checks the count against the bytes left before the vector is
// resized (KxCommException ERR_COMMF_INVALID_MESSAGE otherwise); the vector
// then holds exactly the numbers read.
KxCommStream& operator<<(KxCommStream& s, const KxFSURLCategoryLookupResponse& v);
KxCommStream& operator>>(KxCommStream& s, KxFSURLCategoryLookupResponse& v);
uint32_t GetSize(const KxFSURLCategoryLookupResponse& v);

#endif
