/*
 * Passes the API service's calls on to the HTTP server it holds, writing a debug line before those
 * that change the server. InitHttpServer stores the settings first; constructing the object then
 * builds the server from them.
 */
#include "ApiRestService.h"

void ApiRestService::InitHttpServer(bool secure, const std::string& key, const std::string& cert, uint16_t port,
                                    uint16_t nthreads, const std::string& bindAddress, size_t maxBodyBytes,
                                    const HttpServerLimits& limits) {
  HttpServer::Init(secure, key, cert, port, nthreads, bindAddress, maxBodyBytes, limits);
}

// The server member is built before this body runs, so the line appears only once that has
// succeeded.
ApiRestService::ApiRestService() { DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiRestService created"); }

// Logged before the server member is destroyed, which happens after this body.
ApiRestService::~ApiRestService() { DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiRestService destroyed"); }

void ApiRestService::RegisterResource(const std::string& path, RestResource::Method_t methodNum,
                                      HttpServerMethodCallback<ApiService>& callback) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "RegisterResource " << path << " method " << methodNum);
  m_RestServer.RegisterResource(path, methodNum, callback);
}

void ApiRestService::SetResourceCredentials(const std::string& user, const kstr::Password& storedPassword) {
  // Neither the user nor the password goes into the log.
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "SetResourceCredentials");
  m_RestServer.SetResourceCredentials(user, storedPassword);
}

void ApiRestService::SetResourceCredentialsUnknown(const std::string& answer) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "SetResourceCredentialsUnknown");
  m_RestServer.SetResourceCredentialsUnknown(answer);
}

void ApiRestService::Start() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Start");
  m_RestServer.Start(false);
}

// Unlike the other calls made on the server object, this one leaves no log line.
void ApiRestService::GetStatus(std::string& jsonStatus) { m_RestServer.GetStatus(jsonStatus); }

void ApiRestService::Stop() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Stop");
  m_RestServer.Stop();
}

void ApiRestService::Shutdown() { DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Shutdown"); }
