#ifndef RULEDESK_RESTRESOURCE_H
#define RULEDESK_RESTRESOURCE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AuthThrottle.h"
#include "HttpServerMethodCallback.h"
#include "KxLogger.h"
#include "Password.h"
#include "SysTime.h"
#include "VerifiedCredentials.h"
#include "http_resource.h"

class ApiService;

// One REST path with a handler slot per method (GET, PUT, POST, DELETE),
// basic authentication against one user name and the stored form of its
// password, request counters and the rendering of every answer (text/plain;
// the JSON refusals of its own, a handler's 503 and the 403 while the
// credentials are unknown, are application/json).
//
// The checks that need no body (handler slot, path, credentials) run in
// render_headers, before the server reads the body, so a refused request's
// body is never buffered; the server calls the method's render only for a
// request that render_headers let through. Any other method (HEAD, OPTIONS,
// TRACE, CONNECT, ...) is checked the same way and then answered 405.
//
// Threads: callbacks are registered before the server starts; renders run
// on the server's threads at once, each handler as a client's request
// (BrokerAgent::RequestScope); the credentials may be replaced from any
// thread (a request sees the old pair or the new one, never a mix).
class RestResource : public httpserver::http_resource {
 public:
  enum Method_t : uint32_t { GET = 0, PUT = 1, POST = 2, DELETE = 3, NUM_METHODS = 4 };
  enum Response_Code_t : uint32_t {
    RESPONSE_OK = 200,
    RESPONSE_UNAUTHORIZED_ERR = 403,
    RESPONSE_PATH_NOTFOUND_ERR = 404,
    RESPONSE_METHOD_NOT_ALLOWED_ERR = 405,
    RESPONSE_CONFLICT = 409,
    RESPONSE_TOO_MANY_REQUESTS = 429,
    RESPONSE_INTERNAL_ERR = 500,
    RESPONSE_SERVICE_UNAVAILABLE = 503,
  };
  // A handler's 503 (a passing overload) asks the client to come back after
  // this many seconds.
  static constexpr int kRetryAfterSeconds = 5;

  RestResource();
  RestResource(const std::string& path, Method_t methodNum, HttpServerMethodCallback<ApiService>& callback);
  ~RestResource() override;
  RestResource(const RestResource&) = delete;
  RestResource& operator=(const RestResource&) = delete;

  // std::logic_error when the slot holds a handler already;
  // std::out_of_range for a method number of 4 or more.
  void RegisterCallback(Method_t methodNum, HttpServerMethodCallback<ApiService>& callback);

  // Replace the user name or the stored password form alone.
  void SetUsername(const std::string& user);
  void SetPassword(const kstr::Password& storedPassword);
  // Replaces the pair as a whole; empty values are stored empty (and then
  // every request is refused).
  void SetCredentials(const std::string& user, const kstr::Password& storedPassword);
  // The credentials are not known (their source cannot be reached): until
  // the next SetCredentials every request is answered 403 with `answer` as
  // its body, no password checked, so none counts with the throttle.
  void SetCredentialsUnknown(const std::string& answer);

  // Password checks go through `throttle`: a request it does not let
  // through is answered 429 at once, with Retry-After, and its connection
  // closed, the password unchecked. Right passwords are remembered in
  // `verified` and then answered without a check, throttled or not. Each
  // may be null (none). Set both before the credentials and the start.
  void SetAuthGuards(std::shared_ptr<AuthThrottle> throttle, std::shared_ptr<VerifiedCredentials> verified) {
    m_throttle = std::move(throttle);
    m_verified = std::move(verified);
  }

  // Same length and equal without regard to ASCII case.
  bool VerifyPath(const std::string& requestPath) const;
  // The request's user equals the user name exactly and its password
  // matches the stored form; false when either is empty.
  bool BasicAuthenticate(const httpserver::http_request& req) const;
  // Zeroes the six counters; the times stay.
  void ClearInspectors();

  std::shared_ptr<httpserver::http_response> render_headers(const httpserver::http_request& req) override;
  std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
  std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
  std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
  std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;

  // The answer of an admitted request: runs the handler with the query text
  // and the body, counts, and returns the status; a 503 carries Retry-After
  // and is labelled application/json.
  // A handler's exception passes through (the server answers 500).
  uint16_t Render(const httpserver::http_request& req, std::shared_ptr<httpserver::http_response>& res,
                  Method_t methodNum);

  const std::string& GetPath() const { return m_path; }
  size_t GetNumBadAccess() const { return m_numBadAccess.load(std::memory_order_relaxed); }
  size_t GetNumBadPaths() const { return m_numBadPath.load(std::memory_order_relaxed); }
  size_t GetNumBadRequests() const { return m_numBadRequest.load(std::memory_order_relaxed); }
  size_t GetNumGoodRequests() const { return m_numGoodRequest.load(std::memory_order_relaxed); }
  size_t GetMaxRequestSize() const { return m_maxRequestSize.load(std::memory_order_relaxed); }
  size_t GetMaxResponseSize() const { return m_maxResponseSize.load(std::memory_order_relaxed); }
  kstr::SysTime GetLastTimeReceive() const { return FromNanos(m_lastTimeReceive.load(std::memory_order_relaxed)); }
  kstr::SysTime GetLastTimeResponse() const { return FromNanos(m_lastTimeResponse.load(std::memory_order_relaxed)); }

 private:
  struct Credentials {
    std::string user;
    kstr::Password password;  // the stored form, never the clear text
    VerifiedCredentials::Digest tag{};  // of the pair, with m_verified
    std::string unknownAnswer;  // not empty: the pair is not known, this is the 403's body
  };
  enum class AuthResult { Right, Wrong, Throttled };

  // Steps that need no body; null when the request may go on.
  std::shared_ptr<httpserver::http_response> Admit(const httpserver::http_request& req, Method_t methodNum);
  // The path check (404) and the authentication (403), counted; null when
  // both pass.
  std::shared_ptr<httpserver::http_response> CheckPathAndCredentials(const httpserver::http_request& req);
  // The answer, its error log line and the response time.
  std::shared_ptr<httpserver::http_response> Finish(const httpserver::http_request& req, uint16_t status,
                                                    std::string body, const char* contentType = "text/plain");
  std::shared_ptr<const Credentials> CurrentCredentials() const;
  std::shared_ptr<const Credentials> MakeCredentials(const std::string& user, const kstr::Password& stored) const;
  // BasicAuthenticate against `credentials`, the slow hash included.
  static bool Matches(const Credentials& credentials, const httpserver::http_request& req);
  // BasicAuthenticate with the throttle and the remembered passwords;
  // `wait` is set when Throttled.
  AuthResult Authenticate(const httpserver::http_request& req, std::chrono::milliseconds& wait);
  static kstr::SysTime FromNanos(uint64_t ns) {
    return kstr::SysTime(static_cast<int64_t>(ns / 1000000000ull), static_cast<uint32_t>(ns % 1000000000ull));
  }
  static void RaiseTo(std::atomic<size_t>& value, size_t candidate);

  kstr::diag::KxLogger m_logger{"RuleDesk.RestResource"};
  const std::string m_path;
  mutable std::mutex m_credentialsLock;
  std::shared_ptr<const Credentials> m_credentials;  // guarded by m_credentialsLock; never null
  std::vector<HttpServerMethodCallback<ApiService>> m_Callbacks;
  std::shared_ptr<AuthThrottle> m_throttle;
  std::shared_ptr<VerifiedCredentials> m_verified;
  std::atomic<size_t> m_numBadAccess{0};
  std::atomic<size_t> m_numBadPath{0};
  std::atomic<size_t> m_numBadRequest{0};
  std::atomic<size_t> m_numGoodRequest{0};
  std::atomic<size_t> m_maxRequestSize{0};
  std::atomic<size_t> m_maxResponseSize{0};
  std::atomic<uint64_t> m_lastTimeReceive{0};   // nanoseconds since the epoch
  std::atomic<uint64_t> m_lastTimeResponse{0};
};

#endif
