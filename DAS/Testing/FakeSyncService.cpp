/*
 * Plays an HTTP service whose answers a test scripts in advance. The constructor gives the
 * loopback server two lambdas: the framer says how many buffered bytes form the next message, with
 * 0 meaning that more must arrive, and the responder turns that message into a reply. Both work on
 * one shared State, and the test's own calls reach the same State under its mutex, so replies can
 * be added while the server runs.
 */
#include "FakeSyncService.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kxtest {

struct FakeSyncService::State {
  std::mutex mutex;
  std::deque<std::pair<int, std::string>> replies;
  std::deque<std::string> statusBodies;
  std::vector<Request> requests;
  // Body bytes still due after a "100 Continue" (one connection at a time).
  std::size_t pendingBody = 0;
  // Kept from the message that got the 100, because the body arrives as a message of its own and
  // the recorded request still needs its method, path and headers.
  std::string pendingHead;
  std::function<void()> beforeStatus;
};

namespace {

std::string FakeSyncLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Splits the request line at its first two spaces. For "PUT /upload HTTP/1.1", a is 3 and b is 11,
// so the path is the 7 characters from position 4.
FakeSyncService::Request FakeSyncParseHead(std::string_view head) {
  FakeSyncService::Request r;
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, lineEnd);
  const std::size_t a = first.find(' '), b = first.find(' ', a + 1);
  r.method = std::string(first.substr(0, a));
  r.path = std::string(first.substr(a + 1, b - a - 1));
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Lower-casing the name lets the lookups of "content-length" and "expect" work however the
      // client spells them. A repeated header keeps its last value.
      r.headers[FakeSyncLower(std::string(line.substr(0, colon)))] = std::string(line.substr(v));
    }
    at = end + 2;
  }
  return r;
}

std::string FakeSyncReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

}  // namespace

FakeSyncService::FakeSyncService() : m_state(std::make_shared<State>()) {
  std::shared_ptr<State> state = m_state;
  auto framer = [state](std::string_view buffered) -> std::size_t {
    std::lock_guard<std::mutex> lock(state->mutex);
    // While a body is due the buffer holds raw body bytes, which must not be parsed as a head.
    // Claiming exactly pendingBody bytes leaves anything after them for the next request.
    if (state->pendingBody) return buffered.size() >= state->pendingBody ? state->pendingBody : 0;
    const std::size_t headEnd = buffered.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return 0;
    const Request r = FakeSyncParseHead(buffered.substr(0, headEnd + 4));
    auto length = r.headers.find("content-length");
    const std::size_t body = length == r.headers.end() ? 0 : std::stoul(length->second);
    auto expect = r.headers.find("expect");
    // Such a client may wait for the 100 before it sends the body, so waiting here for the whole
    // request could stall both sides.
    if (expect != r.headers.end() && FakeSyncLower(expect->second) == "100-continue" && body > 0)
      return headEnd + 4;  // the head alone; the body follows the 100
    // With a 100-byte head and a Content-Length of 20, 110 buffered bytes give 0 and 120 give 120.
    return buffered.size() >= headEnd + 4 + body ? headEnd + 4 + body : 0;
  };
  auto responder = [state](std::string_view request, bool&) -> std::string {
    if (request.substr(0, 15) == "GET /dasstatus ") {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Copied under the lock but run after it is released, so a hook may block or call
        // AddStatusBody without deadlocking on this mutex.
        hook = state->beforeStatus;
      }
      if (hook) hook();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    std::string head, body;
    if (state->pendingBody) {
      head = state->pendingHead;
      body = std::string(request);
      state->pendingBody = 0;
    } else {
      const std::size_t headEnd = request.find("\r\n\r\n");
      head = std::string(request.substr(0, headEnd + 4));
      body = std::string(request.substr(headEnd + 4));
      const Request r = FakeSyncParseHead(head);
      auto length = r.headers.find("content-length");
      const std::size_t size = length == r.headers.end() ? 0 : std::stoul(length->second);
      // True when the framer passed on the head alone. Nothing is recorded yet: the request is
      // stored once, when its body has come in.
      if (body.size() < size) {
        state->pendingBody = size;
        state->pendingHead = head;
        return "HTTP/1.1 100 Continue\r\n\r\n";
      }
    }
    Request r = FakeSyncParseHead(head);
    r.body = body;
    state->requests.push_back(r);
    if (r.method == "GET" && r.path == "/dasstatus") {
      if (state->statusBodies.empty()) return FakeSyncReply(404, "");
      const std::string text = state->statusBodies.front();
      // Bodies A and B answer successive polls with A, B, B and so on, since the last one is not
      // removed.
      if (state->statusBodies.size() > 1) state->statusBodies.pop_front();
      return FakeSyncReply(200, text);
    }
    if (state->replies.empty()) return FakeSyncReply(200, "");
    const auto reply = state->replies.front();
    state->replies.pop_front();
    return FakeSyncReply(reply.first, reply.second);
  };
  m_server = std::make_unique<LoopbackServer>(responder, framer);
}

FakeSyncService::~FakeSyncService() = default;

std::uint16_t FakeSyncService::Port() const { return m_server->port(); }

void FakeSyncService::AddReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->replies.emplace_back(status, body);
}

void FakeSyncService::AddStatusBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->statusBodies.push_back(body);
}

void FakeSyncService::ClearStatusBodies() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->statusBodies.clear();
}

// Returns a copy made under the lock, so the caller can walk it while the server records more.
std::vector<FakeSyncService::Request> FakeSyncService::Requests() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->requests;
}

}  // namespace kxtest

namespace kxtest {

void FakeSyncService::SetBeforeStatus(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->beforeStatus = std::move(hook);
}

}  // namespace kxtest
