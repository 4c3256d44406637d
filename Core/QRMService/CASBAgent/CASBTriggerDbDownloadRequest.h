#ifndef CASBTRIGGERDBDOWNLOADREQUEST_H
#define CASBTRIGGERDBDOWNLOADREQUEST_H

#include <cstdint>
#include <string>

#include "CASBRequest.h"

// Tells the cloud-application agent to download its catalogue database.
class CASBTriggerDbDownloadRequest : public CASBRequest {
 public:
  static const std::string DB_DOWNLOAD_PATH;
  static const std::string DOWNLOAD_URL_KEY;
  static const std::string PROXY_KEY;
  static const std::string PROXY_HOST_KEY;
  static const std::string PROXY_PORT_KEY;
  static const std::string PROXY_USERNAME_KEY;
  static const std::string PROXY_PASSWORD_KEY;

  // The download proxy; an empty host or port 0 means none.
  struct DBDownloadProxyInfo_t {
    std::string m_host;
    std::uint16_t m_port = 0;
    std::string m_username;
    std::string m_password;
  };

  CASBTriggerDbDownloadRequest() : CASBRequest(DB_DOWNLOAD_PATH) {}

  static Json::Value BasicTriggerRequest(const std::string& downloadUrl);
  // The proxy goes in only with a host and a port, its credentials only when
  // both are set. The body holds the proxy password: never log it.
  void ConstructRequest(const std::string& downloadUrl, const DBDownloadProxyInfo_t& proxy);
  void ConstructRequest(const std::string& downloadUrl);
  // 0 or 8.
  int Verify() override;
};

#endif
