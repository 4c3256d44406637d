/*
 * Runs the REST web server: class-wide settings are gathered first, a server object is built from
 * them, and requests then reach one RestResource per path. The calls build on each other: Init
 * (with HoldPort beside it when the port must be claimed early), the constructor, RegisterResource
 * for the routes, the credentials, Start, and at the end Stop or the destructor, which clear the
 * settings for the next Init. The resources share one throttle and one cache of verified
 * passwords, and their counters are summed when a status or an inspection is asked for.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "KxDiagManager.h"
#include "KxTimeAndDate.h"
#include "StyledJson.h"

namespace httpserverimpl {
// AddInspectable and RemoveInspectable must be given the same name, so both take it from here.
const char kInspectableName[] = "RuleDesk.HttpServer";
// Logged and thrown by Start with the same wording, which the header promises to callers.
const char kRunningText[] = "Error: HTTP Server started and is running.";

std::string UtcText(const kstr::SysTime& t) { return KxTimeAndDate(t.c_time()).FormatTime("%Y-%m-%d %H:%M:%S"); }
}  // namespace httpserverimpl

// The key and certificate names are kept for Start's log line; the web server gets its own through
// the builder in Init.
std::string HttpServer::m_key = "no.key";
std::string HttpServer::m_cert = "no.cert";
// Doubles as the mark that Init has run: 0 means the settings are open to be filled.
uint16_t HttpServer::m_port = 0;
uint16_t HttpServer::m_nthreads = 0;
bool HttpServer::m_secure = false;
httpserver::create_webserver HttpServer::m_create_webserver;
// Read by the constructor for the throttle and the password cache; the connection limits have gone
// into the builder by then.
HttpServerLimits HttpServer::m_limits;
// The listening socket that keeps the port from HoldPort until Start or Reset; null when no port
// is held.
std::unique_ptr<kstr::BasicSocket> HttpServer::m_held;

void HttpServer::Init(bool secure, const std::string& key, const std::string& cert, uint16_t port,
                      uint16_t nthreads, const std::string& bindAddress, size_t maxBodyBytes,
                      const HttpServerLimits& limits) {
  // The first call wins: with a port already stored, a second Init returns without comparing or
  // changing a setting.
  if (m_port != 0) return;
  m_secure = secure;
  m_key = key;
  m_cert = cert;
  m_port = port;
  m_nthreads = nthreads;
  // Filled as a local and copied to the class only at the end, so an exception from bind_address
  // or from reading the key files leaves m_create_webserver as it was.
  httpserver::create_webserver builder(port);
  builder.max_threads(nthreads)
      .connection_timeout(limits.connectionTimeoutSeconds)
      .max_body_size(maxBodyBytes)
      .connection_limit(limits.maxConnections)
      .per_address_connection_limit(limits.maxConnectionsPerAddress)
      .refusal_log([](const std::string& line) {
        // Made on the first refusal and kept for the later ones. The callback captures nothing, so
        // it does not depend on the life of a server object.
        static const kstr::diag::KxLogger logger("RuleDesk.HttpServer");
        DIAG_LOG(logger, kstr::diag::LV_WARN, line);
      });
  m_limits = limits;
  if (!bindAddress.empty()) builder.bind_address(bindAddress);
  if (secure) builder.use_ssl().https_mem_key(key).https_mem_cert(cert);
  m_create_webserver = builder;
}

void HttpServer::Reset() {
  m_secure = false;
  m_key = "no.key";
  m_cert = "no.cert";
  // This is what lets the next Init take effect.
  m_port = 0;
  m_nthreads = 0;
  m_create_webserver = httpserver::create_webserver();
  m_limits = HttpServerLimits();
  m_held.reset();
}

void HttpServer::HoldPort(uint16_t port, const std::string& bindAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // With an empty address sin_addr stays zero, which is INADDR_ANY, so the port is held on every
  // interface. Returning here leaves a socket held earlier in place.
  if (port == 0 || (!bindAddress.empty() && ::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1)) return;
  // As the web server binds (SO_REUSEADDR): a port it could take is never
  // refused here, nor one it could not taken.
  auto held = std::make_unique<kstr::BasicSocket>(AF_INET, SOCK_STREAM, 0);
  held->SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
  // Binding alone would not hold the port: on Linux, sockets with SO_REUSEADDR may share a port
  // while none of them listens.
  if (::bind(held->GetFD(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(held->GetFD(), 1) != 0) {
    // Saved at once, since building the message may call functions that change errno.
    const int error = errno;
    throw std::runtime_error("Cannot listen for REST requests (port " + std::to_string(port) + ": " +
                             (error == EADDRINUSE ? std::string("address already in use") : std::strerror(error)) +
                             ")");
  }
  m_held = std::move(held);
}

// Init must have run before, because the web server, the throttle and the cache take their
// settings here and a later Init does not reach them.
HttpServer::HttpServer()
    : m_webserver(m_create_webserver),
      m_throttle(std::make_shared<AuthThrottle>(m_limits.authThrottle)),
      m_verified(std::make_shared<VerifiedCredentials>(m_limits.authCacheLifetime, m_limits.authCacheEntries)) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "HTTP Server is created");
  kstr::diag::KxDiagManager::AddInspectable(httpserverimpl::kInspectableName, this);
}

// Also clears the class-wide settings, so Init for a following server belongs after this
// destructor. The explicit stop is needed because m_resource is declared after m_webserver and so
// is destroyed before it; a server still running would call resources that are gone.
HttpServer::~HttpServer() {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "HTTP Server is shutting down");
  Reset();
  kstr::diag::KxDiagManager::RemoveInspectable(httpserverimpl::kInspectableName, this);
  // The resources go after the server has stopped using them.
  m_webserver.stop();
}

bool HttpServer::RegisterResource(const std::string& path, RestResource::Method_t methodNum,
                                  HttpServerMethodCallback<ApiService>& callback) {
  // A known path gets the handler added to its resource; the web server is not told again, as it
  // already sends that path there.
  auto found = m_resource.find(path);
  if (found != m_resource.end()) {
    found->second->RegisterCallback(methodNum, callback);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Added method " << methodNum << " to the resource at " << path);
    return true;
  }
  auto resource = std::make_shared<RestResource>(path, methodNum, callback);
  // Must come before credentials are set: the resource computes the tag for the password cache
  // only when it has the cache.
  resource->SetAuthGuards(m_throttle, m_verified);
  // The web server receives a bare pointer, so this map's shared_ptr is what keeps the resource
  // alive while requests are served.
  m_resource.emplace(path, resource);
  const bool registered = m_webserver.register_resource(path, resource.get(), true);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Registered method " << methodNum << " at " << path << (registered ? "" : " (refused by the web server)"));
  return registered;
}

void HttpServer::Start(bool blocking) {
  if (m_secure) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "Starting HTTPS Server on port " << m_port << " with key " << m_key << " and certificate " << m_cert);
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Starting HTTP Server on port " << m_port);
  }
  // Checked before the held port is released and the library is called, so a second Start leaves
  // the running server untouched.
  if (m_webserver.is_running()) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, httpserverimpl::kRunningText);
    throw std::logic_error(httpserverimpl::kRunningText);
  }
  // The port held since the program's start is the web server's now.
  m_held.reset();
  try {
    m_webserver.start(blocking);
  } catch (const std::exception& e) {
    // A port another program holds is named as the other programs name it.
    const std::string reason = e.what();
    // Only the exception's text is at hand, so a taken port is recognized by the system's own
    // wording for EADDRINUSE within it.
    if (reason.find(std::strerror(EADDRINUSE)) != std::string::npos) {
      const std::string named =
          "Cannot listen for REST requests (port " + std::to_string(m_port) + ": address already in use)";
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Start error because " << named);
      throw std::runtime_error(named);
    }
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Start error because " << reason);
    throw;
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Start internal error.");
    throw;
  }
}

void HttpServer::Stop() {
  // The library's stop cannot fail, so "Error stopping HTTP Server" never arises.
  m_webserver.stop();
  Reset();
}

// Reaches only the paths registered so far; one added later keeps empty credentials, which refuse
// every request. The resources change one after another, each by itself, so for a moment two paths
// may accept different pairs. The map is walked without a lock, which relies on routes being
// registered before Start.
void HttpServer::SetResourceCredentials(const std::string& user, const kstr::Password& storedPassword) {
  for (auto& entry : m_resource) entry.second->SetCredentials(user, storedPassword);
}

void HttpServer::SetResourceCredentialsUnknown(const std::string& answer) {
  for (auto& entry : m_resource) entry.second->SetCredentialsUnknown(answer);
}

// The total is the sum of the four counters. They are read one by one while requests go on, so the
// figures are not a snapshot of one instant.
void HttpServer::GetStatus(std::string& status) {
  Json::Value document(Json::objectValue);
  if (m_webserver.is_running()) {
    uint32_t badAccess = 0, badPath = 0, badRequest = 0, good = 0;
    for (const auto& entry : m_resource) {
      badAccess += static_cast<uint32_t>(entry.second->GetNumBadAccess());
      badPath += static_cast<uint32_t>(entry.second->GetNumBadPaths());
      badRequest += static_cast<uint32_t>(entry.second->GetNumBadRequests());
      good += static_cast<uint32_t>(entry.second->GetNumGoodRequests());
    }
    document["HttpServer Health"] = "OK";
    document["Total requests received"] = Json::UInt(badAccess + badPath + badRequest + good);
    document["Number of unauthorized accesses"] = Json::UInt(badAccess);
    document["Number requesting bad paths"] = Json::UInt(badPath);
    document["Number of bad requests"] = Json::UInt(badRequest);
    document["Number of good requests"] = Json::UInt(good);
  } else {
    document["HttpServer Health"] = "Not running";
  }
  status = kstr::json::StyledText(document);
}

// Counts are added up over the paths, while sizes and times take the largest: with maximum
// requests of 200 and 900 bytes on two paths, 900 is reported.
void HttpServer::HandleInspection(kstr::diag::KxInspector& inspector) {
  unsigned long long badAccess = 0, badPath = 0, badRequest = 0, good = 0;
  unsigned long long maxRequest = 0, maxResponse = 0;
  kstr::SysTime lastReceive, lastResponse;
  for (const auto& entry : m_resource) {
    const RestResource& r = *entry.second;
    badAccess += r.GetNumBadAccess();
    badPath += r.GetNumBadPaths();
    badRequest += r.GetNumBadRequests();
    good += r.GetNumGoodRequests();
    if (r.GetMaxRequestSize() > maxRequest) maxRequest = r.GetMaxRequestSize();
    if (r.GetMaxResponseSize() > maxResponse) maxResponse = r.GetMaxResponseSize();
    if (lastReceive.GetValue() < r.GetLastTimeReceive().GetValue()) lastReceive = r.GetLastTimeReceive();
    if (lastResponse.GetValue() < r.GetLastTimeResponse().GetValue()) lastResponse = r.GetLastTimeResponse();
  }
  inspector.report("\nTotal requests received ", badAccess + badPath + badRequest + good);
  inspector.report("Last request received ", httpserverimpl::UtcText(lastReceive));
  inspector.report("Last response replied ", httpserverimpl::UtcText(lastResponse));
  inspector.report("Number of unauthorized access requests ", badAccess);
  inspector.report("Number requesting bad paths ", badPath);
  inspector.report("Number of bad requests ", badRequest);
  inspector.report("Number of good requests ", good);
  inspector.report("Maximum request size ", maxRequest);
  inspector.report("Maximum response size ", maxResponse);
}
