/*
 * Holds the values of one sandbox log entry on top of the base log request. The inline setters
 * copy their argument into one member and check nothing, so the matching getter hands back what
 * was stored. The threat information is the one part that spans two members, a shared pointer and
 * a flag byte, and a read from a stream touches the record only when both allow it. A caller
 * therefore attaches a record first and reads the stream into it afterwards.
 */
#ifndef KXSANDBOXLOGREQUEST_H
#define KXSANDBOXLOGREQUEST_H

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "KxExtendedThreatInfoLog.h"
#include "KxLogRequest.h"

// A forward declaration is enough here, since the stream appears only as a reference parameter.
class KxBStream;

// The record lives until the last holder of a pointer to it lets go, so a request and its caller
// can both keep it.
typedef boost::shared_ptr<KxExtendedThreatInfoLog> ExtendedThreatInfoLogPtr_t;

// A file that an integration partner sent to sandbox analysis, with optional
// threat information; written as a version-8 record. Its source address,
// destination address and protocol id are fields of its own: the base's
// virtual address accessors reach them too. Copies share the threat record.
// Not synchronised, like its base.
class KxSandBoxLogRequest : public KxLogRequest {
 public:
  KxSandBoxLogRequest() = default;
  // Copying goes member by member. After it, reading a stream through one copy fills the record
  // that the other copy points to as well; attaching a new record to one copy leaves the other's
  // pointer alone.
  KxSandBoxLogRequest(const KxSandBoxLogRequest&) = default;
  KxSandBoxLogRequest& operator=(const KxSandBoxLogRequest&) = default;
  ~KxSandBoxLogRequest() override = default;

  LOG_VERSION GetLogVersion() const override { return VERSION8; }
  // The reference is to the member itself: it ends with the request, and a later set shows through
  // it.
  const KxInetAddress& getSourceAddress() const override { return m_sourceAddress; }
  void setSourceAddress(const KxInetAddress& address) override { m_sourceAddress = address; }
  const KxInetAddress& getDestAddress() const override { return m_destAddress; }
  void setDestAddress(const KxInetAddress& address) override { m_destAddress = address; }

  virtual std::int64_t getDALTTime() const { return m_daltTime; }
  virtual void setDALTTime(std::int64_t seconds) { m_daltTime = seconds; }
  virtual std::int64_t getQueryThreatTime() const { return m_threatTime; }
  virtual void setQueryThreatTime(std::int64_t seconds) { m_threatTime = seconds; }
  virtual const KxUTF8String& getSessionID() const { return m_sessionID; }
  virtual void setSessionID(const KxUTF8String& id) { m_sessionID = id; }
  virtual std::uint16_t getSeqNum() const { return m_seqNum; }
  // The range is 0 to 65535; a wider value is reduced when it is passed in, so 65536 would arrive
  // as 0.
  virtual void setSeqNum(std::uint16_t number) { m_seqNum = number; }
  // The sandbox's own protocol id, apart from GetProtocolID of the base.
  virtual std::uint16_t getProtocolID() const { return m_protocolID; }
  virtual void setProtocolID(std::uint16_t id) { m_protocolID = id; }
  virtual const KxUTF8String& getHttpMethod() const { return m_httpMethod; }
  virtual void setHttpMethod(const KxUTF8String& method) { m_httpMethod = method; }
  virtual const KxInetAddress& getProxyAdddress() const { return m_proxyServerAddress; }
  virtual void setProxyAddress(const KxInetAddress& address) { m_proxyServerAddress = address; }
  virtual std::uint16_t getReturnCode() const { return m_returnCode; }
  virtual void setReturnCode(std::uint16_t code) { m_returnCode = code; }
  virtual std::uint16_t getCCAFileType() const { return m_ccaFileType; }
  virtual void setCCAFileType(std::uint16_t type) { m_ccaFileType = type; }
  virtual std::uint64_t getFileSize() const { return m_fileSize; }
  virtual void setFileSize(std::uint64_t bytes) { m_fileSize = bytes; }
  virtual const KxUTF8String& getFileUrl() const { return m_fileUrl; }
  virtual void setFileUrl(const KxUTF8String& url) { m_fileUrl = url; }
  virtual const KxUTF8String& getFileName() const { return m_fileName; }
  virtual void setFileName(const KxUTF8String& name) { m_fileName = name; }
  virtual const KxUTF8String& getFileHash() const { return m_fileHash; }
  virtual void setFileHash(const KxUTF8String& hash) { m_fileHash = hash; }
  virtual const KxUTF8String& getArchiveName() const { return m_archiveName; }
  virtual void setArchiveName(const KxUTF8String& name) { m_archiveName = name; }
  virtual const KxUTF8String& getUserPath() const { return m_userPath; }
  virtual void setUserPath(const KxUTF8String& path) { m_userPath = path; }
  virtual const std::string& getClusterId() const { return m_clusterId; }
  virtual void setClusterId(const std::string& id) { m_clusterId = id; }
  virtual std::uint8_t getUploadedFile() const { return m_uploadedFile; }
  virtual void setUploadedFile(std::uint8_t uploaded) { m_uploadedFile = uploaded; }
  // Changes the flag alone and leaves the pointer as it is. With the flag at 0 an attached record
  // stays held but is not read, and a value such as 2 counts as off too, because the read tests
  // for exactly 1.
  virtual void setExtendFlag(std::uint8_t flag) { m_extendFlag = flag; }
  virtual std::uint8_t getExtendFlag() const { return m_extendFlag; }

  // Stores `record` and sets the extend flag to 1.
  void SetExtendedThreatInfoLog(ExtendedThreatInfoLogPtr_t record);
  // Null until a record is attached. Copy the pointer to keep the record beyond the request or the
  // next SetExtendedThreatInfoLog.
  const ExtendedThreatInfoLogPtr_t& GetExtendedThreatInfoLog() const { return m_extendedLog; }
  // Reads the attached record from `stream` when the extend flag is 1;
  // otherwise does nothing.
  void ReadExtendedThreatInfoLog(KxBStream& stream);

 private:
  // Can be null while m_extendFlag is 1, after setExtendFlag(1) alone or after a null pointer was
  // attached, so the read tests both.
  ExtendedThreatInfoLogPtr_t m_extendedLog;
  // The numbers start at 0, so a value that was never set looks the same as one set to 0.
  std::int64_t m_daltTime = 0;
  std::int64_t m_threatTime = 0;
  KxUTF8String m_sessionID;
  std::uint16_t m_seqNum = 0;
  std::uint16_t m_protocolID = 0;
  KxUTF8String m_httpMethod;
  KxInetAddress m_sourceAddress;
  KxInetAddress m_destAddress;
  KxInetAddress m_proxyServerAddress;
  std::uint16_t m_returnCode = 0;
  std::uint16_t m_ccaFileType = 0;
  // 64 bits wide, so sizes from 4294967296 bytes up are held without wrapping.
  std::uint64_t m_fileSize = 0;
  KxUTF8String m_fileUrl;
  KxUTF8String m_fileName;
  KxUTF8String m_fileHash;
  KxUTF8String m_archiveName;
  KxUTF8String m_userPath;
  std::string m_clusterId;
  std::uint8_t m_uploadedFile = 0;
  std::uint8_t m_extendFlag = 0;  // 1 when threat information follows
};

#endif
