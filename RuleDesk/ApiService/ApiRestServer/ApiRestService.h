#ifndef RULEDESK_APIRESTSERVICE_H
#define RULEDESK_APIRESTSERVICE_H

#include <cstdint>
#include <string>

#include "HttpServer.h"
#include "HttpServerMethodCallback.h"
#include "KxLogger.h"
#include "Password.h"
#include "RestResource.h"

class ApiService;

// The REST server as the API service drives it; every call forwards to the
// HttpServer it owns (same contracts and threads). InitHttpServer must run
// before construction: the server is built from the class-wide settings.
class ApiRestService {
 public:
  static void InitHttpServer(bool secure, const std::string& key, const std::string& cert, uint16_t port,
                             uint16_t nthreads, const std::string& bindAddress = "", size_t maxBodyBytes = 0,
                             const HttpServerLimits& limits = HttpServerLimits());

  ApiRestService();
  ~ApiRestService();
  ApiRestService(const ApiRestService&) = delete;
  ApiRestService& operator=(const ApiRestService&) = delete;

  void RegisterResource(const std::string& path, RestResource::Method_t methodNum,
                        HttpServerMethodCallback<ApiService>& callback);
  void SetResourceCredentials(const std::string& user, const kstr::Password& storedPassword);
  void SetResourceCredentialsUnknown(const std::string& answer);
  // Returns once the server threads run.
  void Start();
  void GetStatus(std::string& jsonStatus);
  void Stop();
  void Shutdown();

 private:
  kstr::diag::KxLogger m_logger{"RuleDesk.ApiRestService"};
  HttpServer m_RestServer;
};

#endif
