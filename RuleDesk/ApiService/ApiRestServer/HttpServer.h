#ifndef RULEDESK_HTTPSERVER_H
#define RULEDESK_HTTPSERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "AuthThrottle.h"
#include "BasicSocket.h"
#include "VerifiedCredentials.h"
#include "HttpServerMethodCallback.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "Password.h"
#include "RestResource.h"
#include "create_webserver.h"
#include "webserver.h"

class ApiService;

// The REST server's limits on what clients may hold (see
// httpserver::create_webserver, AuthThrottle and VerifiedCredentials).
struct HttpServerLimits {
  unsigned maxConnections = 512;
  unsigned maxConnectionsPerAddress = 32;
  int connectionTimeoutSeconds = 30;
  AuthThrottle::Settings authThrottle;
  // Right passwords remembered: for how long after their last use, how many.
  std::chrono::seconds authCacheLifetime{300};
  std::size_t authCacheEntries = 64;
};

// The web server with one RestResource per registered path. The server
// settings are class-wide: Init fills them once (later calls change nothing
// until Reset, which Stop and the destructor call), and a server built
// afterwards takes them at construction.
//
// Threads: Init, the constructor, RegisterResource, Start, Stop and the
// destructor run on the owner's thread, routes registered before Start;
// SetResourceCredentials, GetStatus and HandleInspection may run at any
// time while requests are served.
class HttpServer : public kstr::diag::KxInspectable {
 public:
  // Reads the key and the certificate (PEM files) now when `secure`;
  // httpserver::file_access_exception when one cannot be read (the settings
  // are stored by then). `bindAddress`: the IPv4 address to listen on (""
  // for every one; std::invalid_argument for a text that is none);
  // `maxBodyBytes`: the largest request body (0 for no limit), 413 beyond.
  static void Init(bool secure, const std::string& key, const std::string& cert, uint16_t port, uint16_t nthreads,
                   const std::string& bindAddress = "", size_t maxBodyBytes = 0,
                   const HttpServerLimits& limits = HttpServerLimits());
  // Back to "no.key", "no.cert", port 0, 0 threads, plain HTTP; a held
  // port is let go.
  static void Reset();
  // Listens on `port` of `bindAddress` ("" for every address) until Start
  // binds there itself (or Reset), so that a program's start finds a taken
  // port before it writes anything and no other program takes it meanwhile;
  // connections made in between are reset. std::runtime_error "Cannot
  // listen for REST requests (port N: address already in use)" when another
  // socket holds the port, with the reason for another failure. Port 0 or
  // a text that is no IPv4 address holds nothing (Init refuses the latter).
  static void HoldPort(uint16_t port, const std::string& bindAddress);

  HttpServer();
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds the handler to the path's resource, making the resource (a family
  // registration with the web server) on the path's first registration.
  // std::logic_error for a second handler of one method on one path.
  bool RegisterResource(const std::string& path, RestResource::Method_t methodNum,
                        HttpServerMethodCallback<ApiService>& callback);
  // std::logic_error "Error: HTTP Server started and is running." when it
  // runs; std::runtime_error "Cannot listen for REST requests (port N:
  // address already in use)" when another socket holds the port; else the
  // library's exception (logged "Start error because ...") when it cannot
  // start.
  void Start(bool blocking);
  // Stops serving (waiting for requests in progress) and resets the
  // class-wide settings.
  void Stop();
  // Replaces the pair on every registered resource.
  void SetResourceCredentials(const std::string& user, const kstr::Password& storedPassword);
  // RestResource::SetCredentialsUnknown on every registered resource.
  void SetResourceCredentialsUnknown(const std::string& answer);
  // The status route's styled JSON.
  void GetStatus(std::string& status);
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  static std::string m_key;
  static std::string m_cert;
  static uint16_t m_port;
  static uint16_t m_nthreads;
  static bool m_secure;
  static httpserver::create_webserver m_create_webserver;
  static HttpServerLimits m_limits;
  static std::unique_ptr<kstr::BasicSocket> m_held;

  kstr::diag::KxLogger m_logger{"RuleDesk.HttpServer"};
  httpserver::webserver m_webserver;
  std::unordered_map<std::string, std::shared_ptr<RestResource>> m_resource;
  // One for every path: guesses are counted per address, whatever the path,
  // and a password found right on one path is right on all.
  std::shared_ptr<AuthThrottle> m_throttle;
  std::shared_ptr<VerifiedCredentials> m_verified;
};

#endif
