/*
 * Serves one REST path: it decides whether a request may proceed, runs the ApiService handler
 * registered for its method and wraps the answer. render_headers is the gate, where a response
 * refuses the request and null lets it on; the render_ methods behind it check neither path nor
 * password and rely on the gate having passed. Credentials are an immutable set behind a shared
 * pointer, replaced whole under a lock, so a request works with one consistent set. Counters,
 * sizes and times are atomics updated on the way and read by HttpServer for its status.
 */
#include "RestResource.h"

#include <stdexcept>
#include <utility>

#include "BrokerAgent.h"
#include "IApiCredential.h"

namespace restresource {

// The request's password as the foundation converts text: its null marker
// reads as no text at all.
kstr::Password RequestPassword(const std::string& text) {
  kstr::Password password;
  if (text == "NULL") return password;
  for (char c : text) password.append(c);
  return password;
}

// Changes only A to Z, whatever the locale: 'C' is 67, and 67 - 65 + 97 gives 99, 'c'. Other
// bytes, such as those of UTF-8 letters, pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

uint64_t NowNanos() { return kstr::SysTime::Now().GetValue(); }

}  // namespace restresource

// The credentials start as an empty set, not as null, so readers may dereference the pointer
// unchecked; the empty user in it makes Matches refuse everyone until credentials are set.
RestResource::RestResource() : m_path(), m_credentials(std::make_shared<const Credentials>()), m_Callbacks(NUM_METHODS) {
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Create REST resource.");
  ClearInspectors();
}

RestResource::RestResource(const std::string& path, Method_t methodNum,
                           HttpServerMethodCallback<ApiService>& callback)
    : m_path(path), m_credentials(std::make_shared<const Credentials>()), m_Callbacks(NUM_METHODS) {
  // at() throws std::out_of_range for a number that is no method, before anything is stored.
  m_Callbacks.at(methodNum) = callback;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Create REST resource at " << m_path);
  ClearInspectors();
}

RestResource::~RestResource() { DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Delete REST resource at " << m_path); }

void RestResource::RegisterCallback(Method_t methodNum, HttpServerMethodCallback<ApiService>& callback) {
  HttpServerMethodCallback<ApiService>& slot = m_Callbacks.at(methodNum);
  // A slot with a target is taken. Throwing here keeps the first handler instead of silently
  // replacing it.
  if (slot.GetType() != nullptr) {
    throw std::logic_error("Error: trying to register the same method type at the same path.");
  }
  // Only the target and the method pointer are taken over, so an Execute overridden in a derived
  // callback class would not be kept.
  slot.m_t = callback.m_t;
  slot.m_method = callback.m_method;
}

// Holds the lock just long enough to copy the pointer. The caller's copy keeps its set alive and
// unchanged even if a setter swaps in another during the request.
std::shared_ptr<const RestResource::Credentials> RestResource::CurrentCredentials() const {
  std::lock_guard<std::mutex> lock(m_credentialsLock);
  return m_credentials;
}

// Builds a complete new set, leaving unknownAnswer empty, so setting a user or password also ends
// the state made by SetCredentialsUnknown. The tag is computed from both user and stored password
// and so has to be made anew when either changes. Without a cache it stays at its default, and
// Authenticate does not read it.
std::shared_ptr<const RestResource::Credentials> RestResource::MakeCredentials(const std::string& user,
                                                                            const kstr::Password& stored) const {
  auto made = std::make_shared<Credentials>(Credentials{user, stored, {}, {}});
  if (m_verified) made->tag = m_verified->TagOf(user, stored);
  return made;
}

void RestResource::SetCredentials(const std::string& user, const kstr::Password& storedPassword) {
  std::shared_ptr<const Credentials> next = MakeCredentials(user, storedPassword);
  std::lock_guard<std::mutex> lock(m_credentialsLock);
  // After the swap the local pointer holds the former set. The lock is declared later and so
  // released first, which means the old set is let go outside it.
  m_credentials.swap(next);
}

// Puts in a set with no user and no password, only the answer. CheckPathAndCredentials recognizes
// the state by that text being non-empty, so an empty answer would give the plain refusal instead.
void RestResource::SetCredentialsUnknown(const std::string& answer) {
  auto next = std::make_shared<Credentials>();
  next->unknownAnswer = answer;
  std::shared_ptr<const Credentials> made = std::move(next);
  std::lock_guard<std::mutex> lock(m_credentialsLock);
  m_credentials.swap(made);
}

// Keeps the current password. Between a SetUsername and a SetPassword requests meet the new name
// with the old password; SetCredentials changes both in one step.
void RestResource::SetUsername(const std::string& user) {
  std::shared_ptr<const Credentials> next = MakeCredentials(user, CurrentCredentials()->password);
  std::lock_guard<std::mutex> lock(m_credentialsLock);
  m_credentials.swap(next);
}

void RestResource::SetPassword(const kstr::Password& storedPassword) {
  std::shared_ptr<const Credentials> next = MakeCredentials(CurrentCredentials()->user, storedPassword);
  std::lock_guard<std::mutex> lock(m_credentialsLock);
  m_credentials.swap(next);
}

// The web server sends paths below the registered one here too, as it is a family registration, so
// the whole path is compared. For "/api/status", "/API/Status" matches, while "/api/status/" is
// refused by its length, 12 against 11.
bool RestResource::VerifyPath(const std::string& requestPath) const {
  if (requestPath.size() != m_path.size()) return false;
  for (size_t i = 0; i < m_path.size(); ++i) {
    if (restresource::LowerAscii(requestPath[i]) != restresource::LowerAscii(m_path[i])) return false;
  }
  return true;
}

bool RestResource::Matches(const Credentials& credentials, const httpserver::http_request& req) {
  // Unset credentials must match nobody; without this test a request with an empty name would pass
  // the comparison below.
  if (credentials.user.empty()) return false;
  if (req.get_user() != credentials.user) return false;
  // A user configured without a password is likewise refused, whatever password the request
  // brings.
  if (credentials.password.empty()) return false;
  const kstr::Password requestPassword = restresource::RequestPassword(req.get_pass());
  return kstr::PolicyBroker::MXE::IApiCredential::CheckPassword(requestPassword, credentials.password);
}

// The bare comparison, with neither throttle nor cache: a wrong password tried through it is not
// counted.
bool RestResource::BasicAuthenticate(const httpserver::http_request& req) const {
  return Matches(*CurrentCredentials(), req);
}

// Goes from the remembered password to the throttle to the real check. `wait` is above zero only
// when the result is Throttled.
RestResource::AuthResult RestResource::Authenticate(const httpserver::http_request& req,
                                                    std::chrono::milliseconds& wait) {
  // One set serves the whole method, so the digest that is remembered belongs to the same
  // credentials the password was checked against, even if a setter runs meanwhile.
  const std::shared_ptr<const Credentials> credentials = CurrentCredentials();
  // A request without credentials guesses nothing.
  if (req.get_user().empty() && req.get_pass().empty()) return AuthResult::Wrong;
  VerifiedCredentials::Digest digest{};
  // Says that the result can be remembered, not that it already is: there is a cache and the name
  // is the configured one. A wrong name skips the cache and goes to the throttle.
  const bool remembered = m_verified && !credentials->user.empty() && req.get_user() == credentials->user;
  if (remembered) {
    digest = m_verified->DigestOf(credentials->tag, req.get_pass());
    // Asked before the throttle, so a client with a remembered password is not delayed by wrong
    // guesses coming from the same address.
    if (m_verified->Contains(digest)) return AuthResult::Right;
  }
  if (m_throttle) {
    // Counts the check as a failure before it is made, so that parallel guesses cannot all start
    // before the first one has failed.
    wait = m_throttle->Admit(req.get_requestor());
    if (wait.count() > 0) return AuthResult::Throttled;
  }
  if (!Matches(*credentials, req)) return AuthResult::Wrong;
  // Reached only after the password was found right; a wrong one must never enter the cache, since
  // a hit there skips the check.
  if (remembered) m_verified->Add(digest);
  // Takes back the failure that Admit counted in advance.
  if (m_throttle) m_throttle->OnRight(req.get_requestor());
  return AuthResult::Right;
}

// Leaves the last receive and response times alone.
void RestResource::ClearInspectors() {
  m_numBadAccess = 0;
  m_numBadPath = 0;
  m_numBadRequest = 0;
  m_numGoodRequest = 0;
  m_maxRequestSize = 0;
  m_maxResponseSize = 0;
}

// Raises an atomic maximum without a lock. If 300 and 200 compete over a value of 100 and 300 is
// stored first, the exchange for 200 fails, `seen` becomes 300 and the loop ends. The weak
// exchange may also fail for no reason, which the loop simply retries. Relaxed order is enough, as
// no other data depends on the number.
void RestResource::RaiseTo(std::atomic<size_t>& value, size_t candidate) {
  size_t seen = value.load(std::memory_order_relaxed);
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

std::shared_ptr<httpserver::http_response> RestResource::render_headers(const httpserver::http_request& req) {
  const std::string& method = req.get_method();
  if (method == "GET") return Admit(req, GET);
  if (method == "PUT") return Admit(req, PUT);
  if (method == "POST") return Admit(req, POST);
  if (method == "DELETE") return Admit(req, DELETE);
  // Any other method is known to be refused, but only an authenticated
  // client learns so: the checks come first, as for the four.
  m_lastTimeReceive.store(restresource::NowNanos(), std::memory_order_relaxed);
  if (std::shared_ptr<httpserver::http_response> refused = CheckPathAndCredentials(req)) return refused;
  // Methods such as HEAD or OPTIONS end here once path and credentials have passed.
  return Finish(req, RESPONSE_METHOD_NOT_ALLOWED_ERR, "");
}

std::shared_ptr<httpserver::http_response> RestResource::Admit(const httpserver::http_request& req,
                                                               Method_t methodNum) {
  m_lastTimeReceive.store(restresource::NowNanos(), std::memory_order_relaxed);
  if (m_Callbacks[methodNum].GetType() == nullptr) return Finish(req, RESPONSE_INTERNAL_ERR, "");
  return CheckPathAndCredentials(req);
}

// Null means that the request may go on. The path comes first, so a request for a wrong path is
// not treated as a password guess and does not reach the throttle. Each refusal raises one
// counter, bad path or bad access.
std::shared_ptr<httpserver::http_response> RestResource::CheckPathAndCredentials(const httpserver::http_request& req) {
  if (!VerifyPath(req.get_path())) {
    m_numBadPath.fetch_add(1, std::memory_order_relaxed);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO,
             "Request " << req.get_method() << " " << m_path << ": Error " << 404 << " - File not found.");
    return Finish(req, RESPONSE_PATH_NOTFOUND_ERR, "");
  }
  {
    // Nothing to check against: no guess is made, so the throttle counts none.
    const std::shared_ptr<const Credentials> credentials = CurrentCredentials();
    if (!credentials->unknownAnswer.empty()) {
      m_numBadAccess.fetch_add(1, std::memory_order_relaxed);
      DIAG_LOG(m_logger, kstr::diag::LV_INFO,
               "Request " << req.get_method() << " " << m_path << ": Error " << 403
                          << " - the credentials are not known yet.");
      return Finish(req, RESPONSE_UNAUTHORIZED_ERR, credentials->unknownAnswer, "application/json");
    }
  }
  std::chrono::milliseconds wait{0};
  const AuthResult auth = Authenticate(req, wait);
  if (auth == AuthResult::Right) return nullptr;
  m_numBadAccess.fetch_add(1, std::memory_order_relaxed);
  if (auth == AuthResult::Throttled) {
    // No line per request: the throttle logs each episode once. The
    // connection goes, so that waiting clients hold none of the address's.
    auto refused = std::make_shared<httpserver::http_response>("", RESPONSE_TOO_MANY_REQUESTS, "text/plain");
    // Retry-After is in whole seconds and is rounded up, so that a client which obeys it does not
    // come back early: 1 ms gives 1000 / 1000 = 1, 1000 ms also 1, and 1001 ms gives 2. Rounding
    // down would turn 999 ms into 0.
    refused->add_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
    refused->set_close();
    // This answer does not go through Finish, so the response time is stamped here.
    m_lastTimeResponse.store(restresource::NowNanos(), std::memory_order_relaxed);
    return refused;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_INFO,
           "Request " << req.get_method() << " " << m_path << ": Error " << 403 << " - Access Denied/Forbidden.");
  return Finish(req, RESPONSE_UNAUTHORIZED_ERR, "");
}

// Builds the answer, logs a failing status and stamps the response time. It touches no request
// counter; that is left to the callers.
std::shared_ptr<httpserver::http_response> RestResource::Finish(const httpserver::http_request& req,
                                                                uint16_t status, std::string body,
                                                                const char* contentType) {
  auto response = std::make_shared<httpserver::http_response>(std::move(body), status, contentType);
  if (status != RESPONSE_OK) {
    // A refusal for a passing overload or a conflict is logged once per
    // episode where it is decided; a line per refused request would let a
    // client that ignores Retry-After, or many contending, fill the log. A
    // transaction or category not found is told by its handler.
    const auto level = status == RESPONSE_SERVICE_UNAVAILABLE || status == RESPONSE_CONFLICT ||
                               status == RESPONSE_PATH_NOTFOUND_ERR
                           ? kstr::diag::LV_DEBUG
                           : kstr::diag::LV_ERROR;
    DIAG_LOG(m_logger, level, "Request " << req.get_method() << " " << m_path << ": Error " << status);
  }
  m_lastTimeResponse.store(restresource::NowNanos(), std::memory_order_relaxed);
  return response;
}

uint16_t RestResource::Render(const httpserver::http_request& req, std::shared_ptr<httpserver::http_response>& res,
                              Method_t methodNum) {
  HttpServerMethodCallback<ApiService> callback = m_Callbacks.at(methodNum);
  // Execute would call through a null target, so an empty slot is answered here, before the
  // handler is touched.
  if (callback.GetType() == nullptr) {
    res = Finish(req, RESPONSE_INTERNAL_ERR, "");
    return RESPONSE_INTERNAL_ERR;
  }
  // One string serves both ways: the handler finds the request body in it and leaves its answer
  // there.
  std::string body = req.get_content();
  uint16_t status = 0;
  {
    // The broker's agents made here are this request's.
    const BrokerAgent::RequestScope request;
    status = callback.Execute(req.get_querystring(), body);
  }
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Request " << req.get_method() << " " << m_path << " end with response code " << status);
  // The request's size is taken from the request again, because `body` holds the answer by now.
  RaiseTo(m_maxRequestSize, req.get_querystring().size() + req.get_content().size());
  if (status == RESPONSE_OK) {
    m_numGoodRequest.fetch_add(1, std::memory_order_relaxed);
    // Only good answers count towards the maximum response size; error texts do not.
    RaiseTo(m_maxResponseSize, body.size());
  } else {
    // Whatever status other than RESPONSE_OK the handler returns counts as a bad request, the
    // server's own 503 refusals included.
    m_numBadRequest.fetch_add(1, std::memory_order_relaxed);
  }
  // A 503 is a refusal of this server's own, whose JSON is labelled as such
  // (as the refusal while the credentials are unknown); the other answers
  // stay text/plain, as clients have always had them.
  const bool refused = status == RESPONSE_SERVICE_UNAVAILABLE;
  res = Finish(req, status, std::move(body), refused ? "application/json" : "text/plain");
  if (refused) res->add_header("Retry-After", std::to_string(kRetryAfterSeconds));
  return status;
}

// `Name` is used twice, pasted into the method's name and passed to Render as the Method_t value,
// so the two cannot drift apart. Render's returned status is dropped because the response already
// carries it.
#define RULEDESK_REST_RENDER(Name)                                                                        \
  std::shared_ptr<httpserver::http_response> RestResource::render_##Name(const httpserver::http_request& req) { \
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Request " << req.get_method() << " " << m_path);             \
    std::shared_ptr<httpserver::http_response> res;                                                       \
    Render(req, res, Name);                                                                               \
    return res;                                                                                           \
  }
RULEDESK_REST_RENDER(GET)
RULEDESK_REST_RENDER(PUT)
RULEDESK_REST_RENDER(POST)
RULEDESK_REST_RENDER(DELETE)
#undef RULEDESK_REST_RENDER
