#ifndef KXDYNAMICLOGEXREQUEST_H
#define KXDYNAMICLOGEXREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the request of type 171 (dynamic log with extended
// data): a log record followed by the optional block, analytics and
// content-stripping records that m_containsDataType announces. Body parsed
// in the constructor (throws when it reaches past the traced bytes);
// direction 0.
class KxDynamicLogExRequest : public KxDALTMessage {
 public:
  // Bits of m_containsDataType.
  static constexpr std::uint16_t kBlock = 0x0001;
  static constexpr std::uint16_t kAnalytics = 0x0002;
  static constexpr std::uint16_t kContentStripping = 0x0004;
  static constexpr std::uint16_t kHybrid = 0x8000;

  KxDynamicLogExRequest(const char* buffer, unsigned long size);
  ~KxDynamicLogExRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_containsDataType = 0;
  std::uint32_t m_sourceServerAddress = 0;
  std::uint32_t m_time = 0;
  std::uint16_t m_disposition = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::string m_URL;
  std::uint16_t m_port = 0;
  std::string m_protocol;
  std::string m_method;
  std::string m_contentType;
  std::uint16_t m_catNumber = 0;
  std::uint8_t m_catReason = 0;
  std::uint8_t m_networkDirection = 0;
  std::uint64_t m_bytesSent = 0;
  std::uint64_t m_bytesReceived = 0;
  std::uint32_t m_duration = 0;
  std::uint32_t m_analyticDuration = 0;
  std::string m_policyName;
  std::uint32_t m_roleId = 0;
  std::string m_username;
  // Block record.
  std::string m_keyword;
  std::string m_appType;
  // Analytics record.
  std::uint16_t m_staticCategory = 0;
  std::uint16_t m_analyticId = 0;
  std::uint16_t m_dynamicCategory = 0;
  std::uint32_t m_reasonCode = 0;
  std::string m_reasonString;
  std::uint32_t m_transactionAttributes = 0;
  std::string m_fileNameString;
  std::string m_fileTypeString;
  // Content-stripping record.
  std::uint16_t m_contentStripping = 0;
};

#endif
