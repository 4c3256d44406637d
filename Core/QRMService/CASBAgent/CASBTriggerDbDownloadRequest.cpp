/*
 * Builds the body that names the download URL and, if given, a proxy, then judges the agent's
 * reply. Both ConstructRequest overloads start from BasicTriggerRequest and replace the whole
 * body, so the last call before Execute counts. Verify reads what Execute and Parse stored and
 * must follow them.
 */
#include "CASBTriggerDbDownloadRequest.h"

// The base class keeps a reference to this string, not a copy, so it must outlive the requests.
const std::string CASBTriggerDbDownloadRequest::DB_DOWNLOAD_PATH = "/casbcatalog/thornvale/v1/doCatalogDownload";
const std::string CASBTriggerDbDownloadRequest::DOWNLOAD_URL_KEY = "downloadUrl";
const std::string CASBTriggerDbDownloadRequest::PROXY_KEY = "proxy";
const std::string CASBTriggerDbDownloadRequest::PROXY_HOST_KEY = "host";
const std::string CASBTriggerDbDownloadRequest::PROXY_PORT_KEY = "port";
const std::string CASBTriggerDbDownloadRequest::PROXY_USERNAME_KEY = "username";
const std::string CASBTriggerDbDownloadRequest::PROXY_PASSWORD_KEY = "password";

Json::Value CASBTriggerDbDownloadRequest::BasicTriggerRequest(const std::string& downloadUrl) {
  Json::Value body(Json::objectValue);
  body[DOWNLOAD_URL_KEY] = downloadUrl;
  return body;
}

void CASBTriggerDbDownloadRequest::ConstructRequest(const std::string& downloadUrl,
                                                    const DBDownloadProxyInfo_t& proxy) {
  Json::Value body = BasicTriggerRequest(downloadUrl);
  // A host with port 0 gives the same body as the overload without a proxy.
  if (!proxy.m_host.empty() && proxy.m_port != 0) {
    Json::Value p(Json::objectValue);
    p[PROXY_HOST_KEY] = proxy.m_host;
    p[PROXY_PORT_KEY] = proxy.m_port;
    if (!proxy.m_username.empty() && !proxy.m_password.empty()) {
      p[PROXY_USERNAME_KEY] = proxy.m_username;
      p[PROXY_PASSWORD_KEY] = proxy.m_password;
    }
    body[PROXY_KEY] = p;
  }
  SetBody(body);
}

void CASBTriggerDbDownloadRequest::ConstructRequest(const std::string& downloadUrl) {
  SetBody(BasicTriggerRequest(downloadUrl));
}

int CASBTriggerDbDownloadRequest::Verify() {
  if (IsSuccessReply()) return CASB::CASB_NO_ERROR;
  // A 204 reply leaves nothing parsed, so IsSuccessReply is false and the code alone decides.
  return m_codeResponse == NO_CONTENT_CODE ? CASB::CASB_NO_ERROR : CASB::DOWNLOAD_FAILED;
}
