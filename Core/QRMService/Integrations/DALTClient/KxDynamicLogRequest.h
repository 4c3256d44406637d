#ifndef KXDYNAMICLOGREQUEST_H
#define KXDYNAMICLOGREQUEST_H

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>

#include "KxCriticalSection.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxExtendedLog.h"
#include "KxLogRequest.h"

class KxBStream;

// A log request of the newer partners: 64-bit byte counts, duration in
// milliseconds, method, content type, policy names, role and others, and an
// ordered list of extended records. Written as a full version-6 record.
//
// Threading: only the list of extended records is guarded (m_lock, held by
// every list operation and by operator= on its source); the other fields are
// filled by one thread before others read them. Records in the list are
// shared with copies of the request and never changed once listed.
class KxDynamicLogRequest : public KxLogRequest {
 public:
  typedef std::deque<boost::shared_ptr<KxExtendedLog> > ExtendedList_t;

  enum NETWORK_DIRECTION : std::uint32_t { eInbound = 0, eOutbound = 1 };
  // Bits of m_logSources.
  enum LOG_SOURCE_TYPES {
    eOnPremise = 0,
    eProtocolLog = 1,
    eMobileLog = 32,
    eEnhancedLog = 64,
    eHybrid = 128
  };

  KxDynamicLogRequest() = default;
  // The log agent's copy. A dynamic `other` is copied whole (operator=);
  // any other request gives its base fields through its virtual getters
  // (a sandbox request its own addresses), the duration in milliseconds
  // (0xFFFFFFFF above 4,294,967 s) and its byte counts. Throws
  // boost::numeric::negative_overflow / positive_overflow for a base
  // duration below 0 or above 4,294,967,295 s, in either case.
  KxDynamicLogRequest(const KxLogRequest& other);  // not explicit: the agent copies by it
  KxDynamicLogRequest(const KxDynamicLogRequest& other)
      : KxDynamicLogRequest(static_cast<const KxLogRequest&>(other)) {}
  // Copies every field, the list pointer by pointer under other's lock. The
  // destination must not be seen by another thread yet.
  KxDynamicLogRequest& operator=(const KxDynamicLogRequest& other);
  ~KxDynamicLogRequest() override = default;

  LOG_VERSION GetLogVersion() const override { return VERSION6; }

  // Puts `record` at the back, first removing the first record of its type.
  void SetExtendedLogRecord(boost::shared_ptr<KxExtendedLog> record);
  // Writes the frames of the listed records, front to back, at most
  // `maxFrames` of them; records too long to frame are skipped. Returns the
  // number of frames written.
  std::size_t WriteExtendedLogs(KxBStream& stream,
                                std::size_t maxFrames = std::numeric_limits<std::size_t>::max()) const;
  // Replaces the list with `count` frames read from `stream`, kept raw as
  // generic records (a frame cut short is still listed with what arrived).
  void ReadExtendedLogRecordsNoDecode(std::uint16_t count, KxBStream& stream);
  // The same, each frame of types 1 to 8 converted to its kind and decoded;
  // other types stay generic records with their raw data.
  void ReadExtendedLogRecords(std::uint16_t count, KxBStream& stream);
  std::size_t GetNumExtendedRecords() const;
  // A copy of the list (shares the records).
  ExtendedList_t GetExtendedLogRecords() const;

  std::uint32_t GetDurationMS() const { return m_durationMilliSeconds; }
  std::uint32_t GetRole() const { return m_role; }
  void SetRole(std::uint32_t role) { m_role = role; }
  void SetClientHostName(const std::string& name) { m_clientHostName = name; }

  // The producers fill these directly; the record writer reads them.
  std::uint32_t m_durationMilliSeconds = 0;
  std::string m_method;
  std::string m_contentType;
  std::uint8_t m_categoryReason = 0;
  NETWORK_DIRECTION m_networkDirection = eOutbound;
  std::uint32_t m_siteId = 0;
  // Comma-separated; an item may carry a role prefix ending in "**".
  std::string m_policyName;
  std::uint32_t m_role = 0;
  std::uint64_t m_bytesSent64 = 0;
  std::uint64_t m_bytesReceived64 = 0;
  std::uint8_t m_logSources = 0;
  std::uint32_t m_scanDuration = 0;
  std::string m_clientHostName;
  std::string m_fileName;
  std::string m_fileType;
  std::string m_refererUrl;
  KxExtendedCloudApplicationLog m_cloudAppData;
  bool m_hybrid = false;
  std::int16_t m_TFTCode = 0;

 private:
  ExtendedList_t m_extendedLogRecords;
  mutable KxCriticalSection m_lock;  // guards m_extendedLogRecords
};

#endif
