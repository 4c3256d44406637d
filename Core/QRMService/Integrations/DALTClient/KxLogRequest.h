#ifndef KXLOGREQUEST_H
#define KXLOGREQUEST_H

#include <cstdint>
#include <string>

#include "KxInetAddress.h"
#include "KxUTF8String.h"
#include "KxWString.h"

// The record of one filtering decision that is to be logged: the classic
// fields, written as a version-6 log record without extended records.
// Producers fill one and hand it to the log agent, which keeps its own copy.
//
// Not synchronised: one thread fills a request, others then only read it.
class KxLogRequest {
 public:
  // The field holds any logging disposition code (KxDisposition::eDisposition).
  enum DISPOSITION : std::uint32_t { DISP_NONE = 0 };
  enum LOG_VERSION { VERSION0 = 0, VERSION6 = 6, VERSION8 = 8 };

  KxLogRequest() = default;
  KxLogRequest(const KxLogRequest&) = default;
  KxLogRequest& operator=(const KxLogRequest&) = default;
  virtual ~KxLogRequest() = default;

  // VERSION0 here, VERSION6 for a dynamic and VERSION8 for a sandbox request.
  virtual LOG_VERSION GetLogVersion() const { return VERSION0; }

  virtual const KxInetAddress& getSrcServerAddress() const { return m_srcServerAddress; }
  virtual void setSrcServerAddress(const KxInetAddress& address) { m_srcServerAddress = address; }
  virtual std::int64_t getTime() const { return m_time; }
  virtual void setTime(std::int64_t seconds) { m_time = seconds; }
  virtual DISPOSITION getDisposition() const { return m_disposition; }
  virtual void setDisposition(DISPOSITION disposition) { m_disposition = disposition; }
  virtual const KxInetAddress& getSourceAddress() const { return m_sourceAddress; }
  virtual void setSourceAddress(const KxInetAddress& address) { m_sourceAddress = address; }
  virtual const KxInetAddress& getDestAddress() const { return m_destAddress; }
  virtual void setDestAddress(const KxInetAddress& address) { m_destAddress = address; }
  virtual const std::string& getUrl() const { return m_url; }
  virtual void setUrl(const std::string& url) { m_url = url; }
  virtual std::uint16_t getCategory() const { return m_category; }
  virtual void setCategory(std::uint16_t category) { m_category = category; }
  virtual std::uint16_t GetPort() const { return m_port; }
  virtual void SetPort(std::uint16_t port) { m_port = port; }
  virtual std::uint32_t getBytesSent() const { return m_bytesSent; }
  virtual void setBytesSent(std::uint32_t bytes) { m_bytesSent = bytes; }
  virtual std::uint32_t getBytesReceived() const { return m_bytesReceived; }
  virtual void setBytesReceived(std::uint32_t bytes) { m_bytesReceived = bytes; }
  virtual std::int64_t getDuration() const { return m_duration; }
  virtual void setDuration(std::int64_t seconds) { m_duration = seconds; }
  // True when the keyword is empty or every byte of it is below 0x80.
  virtual bool isKeyWordAscii() const;
  virtual const KxWString& GetProtocol() const { return m_protocol; }
  // The protocol in UTF-8 ("" when empty).
  virtual std::string GetProtocolUTF8() const;
  // From UTF-8.
  virtual void SetProtocol(const std::string& utf8);
  virtual void SetProtocol(const KxWString& protocol) { m_protocol = protocol; }
  virtual std::uint16_t GetProtocolID() const { return m_protocolID; }
  virtual void SetProtocolID(std::uint16_t id) { m_protocolID = id; }
  virtual const KxWString& GetApplType() const { return m_applType; }
  // From UTF-8.
  virtual void SetApplType(const std::string& utf8);
  virtual void SetApplType(const KxWString& type) { m_applType = type; }
  virtual const std::string& getKeyword() const { return m_keyword; }
  virtual void setKeyword(const std::string& keyword) { m_keyword = keyword; }
  virtual const KxUTF8String& getUsername() const { return m_username; }
  virtual void setUsername(const KxUTF8String& name) { m_username = name; }
  virtual std::uint16_t getResponseCode() const { return m_responseCode; }
  virtual void setResponseCode(std::uint16_t code) { m_responseCode = code; }
  virtual bool getIsProtoLogReq() const { return m_isProtocolReq; }
  virtual void setIsProtoLogReq(bool on) { m_isProtocolReq = on; }
  virtual bool getIsEnhancedLogReq() const { return m_isEnhancedLogReq; }
  virtual void setIsEnhancedLogReq(bool on) { m_isEnhancedLogReq = on; }

 protected:
  std::string m_url;
  std::string m_keyword;
  KxUTF8String m_username;
  KxWString m_protocol;  // empty for HTTP
  KxWString m_applType;
  KxInetAddress m_srcServerAddress;  // the server that reported the request
  std::int64_t m_time = 0;           // seconds since 1970
  DISPOSITION m_disposition = DISP_NONE;
  KxInetAddress m_sourceAddress;
  KxInetAddress m_destAddress;
  std::uint16_t m_category = 0;
  std::uint32_t m_bytesSent = 0;
  std::uint32_t m_bytesReceived = 0;
  std::int64_t m_duration = 0;  // seconds
  std::uint16_t m_responseCode = 0;  // copied, never written to the log
  std::uint16_t m_protocolID = 0;
  std::uint16_t m_port = 0;
  bool m_isProtocolReq = false;
  bool m_isEnhancedLogReq = false;
};

#endif
