#include "KxDynamicLogRequest.h"

#include <boost/make_shared.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "KxExtendedAdvanceMalwareLog.h"
#include "KxExtendedAnalyticLog.h"
#include "KxExtendedBlockLog.h"
#include "KxExtendedContentStrippingLog.h"
#include "KxExtendedLoginNameLog.h"
#include "KxExtendedRefererUrlLog.h"
#include "KxExtendedSIEMLog.h"
#include "Mutex.h"

namespace {

// The decoded kind of a raw record, or the raw record itself for a type
// that has no kind.
boost::shared_ptr<KxExtendedLog> Convert(const boost::shared_ptr<KxExtendedLog>& raw) {
  switch (raw->GetDataType()) {
    case KxExtendedLog::eBlock:
      return boost::make_shared<KxExtendedBlockLog>(*raw);
    case KxExtendedLog::eAnalytic:
      return boost::make_shared<KxExtendedAnalyticLog>(*raw);
    case KxExtendedLog::eContentStrip:
      return boost::make_shared<KxExtendedContentStrippingLog>(*raw);
    case KxExtendedLog::eSIEM:
      return boost::make_shared<KxExtendedSIEMLog>(*raw);
    case KxExtendedLog::eAdvanceMalware:
      return boost::make_shared<KxExtendedAdvanceMalwareLog>(*raw);
    case KxExtendedLog::eRefererUrl:
      return boost::make_shared<KxExtendedRefererUrlLog>(*raw);
    case KxExtendedLog::eLoginName:
      return boost::make_shared<KxExtendedLoginNameLog>(*raw);
    case KxExtendedLog::eCloudApp:
      return boost::make_shared<KxExtendedCloudApplicationLog>(*raw);
    default:
      return raw;
  }
}

}  // namespace

KxDynamicLogRequest::KxDynamicLogRequest(const KxLogRequest& other) {
  const auto seconds = boost::numeric_cast<std::uint32_t>(other.getDuration());
  m_durationMilliSeconds = seconds > 4294967u ? 0xFFFFFFFFu : seconds * 1000u;
  m_bytesSent64 = other.getBytesSent();
  m_bytesReceived64 = other.getBytesReceived();
  if (const auto* dynamic = dynamic_cast<const KxDynamicLogRequest*>(&other)) {
    *this = *dynamic;
    return;
  }
  m_url = other.getUrl();
  m_keyword = other.getKeyword();
  m_username = other.getUsername();
  m_protocol = other.GetProtocol();
  m_applType = other.GetApplType();
  m_srcServerAddress = other.getSrcServerAddress();
  m_time = other.getTime();
  m_disposition = other.getDisposition();
  m_sourceAddress = other.getSourceAddress();
  m_destAddress = other.getDestAddress();
  m_category = other.getCategory();
  m_bytesSent = other.getBytesSent();
  m_bytesReceived = other.getBytesReceived();
  m_duration = other.getDuration();
  m_protocolID = other.GetProtocolID();
  m_port = other.GetPort();
  m_isProtocolReq = other.getIsProtoLogReq();
  m_isEnhancedLogReq = other.getIsEnhancedLogReq();
  m_responseCode = other.getResponseCode();
}

KxDynamicLogRequest& KxDynamicLogRequest::operator=(const KxDynamicLogRequest& other) {
  if (this == &other) return *this;
  m_durationMilliSeconds = other.m_durationMilliSeconds;
  m_method = other.m_method;
  m_contentType = other.m_contentType;
  m_categoryReason = other.m_categoryReason;
  m_networkDirection = other.m_networkDirection;
  m_siteId = other.m_siteId;
  m_policyName = other.m_policyName;
  m_role = other.m_role;
  m_bytesSent64 = other.m_bytesSent64;
  m_bytesReceived64 = other.m_bytesReceived64;
  m_logSources = other.m_logSources;
  m_cloudAppData = other.m_cloudAppData;

  kstr::Lock<KxCriticalSection> lock(other.m_lock);
  m_extendedLogRecords = other.m_extendedLogRecords;
  m_scanDuration = other.m_scanDuration;
  m_clientHostName = other.m_clientHostName;
  m_fileName = other.m_fileName;
  m_fileType = other.m_fileType;
  m_hybrid = other.m_hybrid;
  m_TFTCode = other.m_TFTCode;
  KxLogRequest::operator=(other);
  m_refererUrl = other.m_refererUrl;
  return *this;
}

void KxDynamicLogRequest::SetExtendedLogRecord(boost::shared_ptr<KxExtendedLog> record) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  for (auto it = m_extendedLogRecords.begin(); it != m_extendedLogRecords.end(); ++it) {
    if ((*it)->GetDataType() == record->GetDataType()) {
      m_extendedLogRecords.erase(it);
      break;
    }
  }
  m_extendedLogRecords.push_back(std::move(record));
}

std::size_t KxDynamicLogRequest::WriteExtendedLogs(KxBStream& stream, std::size_t maxFrames) const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  std::size_t written = 0;
  for (const auto& record : m_extendedLogRecords) {
    if (written == maxFrames) break;
    if (record->WriteSteam(stream) != 0) ++written;
  }
  return written;
}

void KxDynamicLogRequest::ReadExtendedLogRecordsNoDecode(std::uint16_t count, KxBStream& stream) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  m_extendedLogRecords.clear();
  for (std::uint16_t i = 0; i < count; ++i) {
    auto record = boost::make_shared<KxExtendedLog>();
    record->ReadSteam(stream);
    m_extendedLogRecords.push_back(std::move(record));
  }
}

void KxDynamicLogRequest::ReadExtendedLogRecords(std::uint16_t count, KxBStream& stream) {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  m_extendedLogRecords.clear();
  for (std::uint16_t i = 0; i < count; ++i) {
    auto record = boost::make_shared<KxExtendedLog>();
    record->ReadSteam(stream);
    m_extendedLogRecords.push_back(Convert(record));
  }
}

std::size_t KxDynamicLogRequest::GetNumExtendedRecords() const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_extendedLogRecords.size();
}

KxDynamicLogRequest::ExtendedList_t KxDynamicLogRequest::GetExtendedLogRecords() const {
  kstr::Lock<KxCriticalSection> lock(m_lock);
  return m_extendedLogRecords;
}
