#include "KxHttpRequest.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <sstream>

#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxCRuntime.h"
#include "KxHttpRequestMap.h"
#include "KxNetworkException.h"
#include "KxRequestDeadlines.h"
#include "KxSelect.h"
#include "KxTcpServer.h"
#include "KxTcpSocket.h"
#include "KxThread.h"
#include "KxTrace.h"

namespace {

// Most bytes one request may send: the header block, the largest form body
// and room for line ends and an over-long line that ReadLine drops.
constexpr size_t kMaxRequestInput = KxHttpRequestUtils::kMaxHeaderBlock + KxCgi::kMaxContentLength + 64 * 1024;

bool IsSecretHeader(std::string name) {
  if (!name.empty()) strlwr(name.data());
  return name == "cookie" || name == "cookie2" || name == "set-cookie" || name.find("auth") != std::string::npos ||
         name.find("token") != std::string::npos;
}

// The request line with its query redacted like a form.
std::string RedactRequestLine(const std::string& line) {
  const size_t query = line.find('?');
  if (query == std::string::npos) return line;
  size_t end = line.find(' ', query);
  if (end == std::string::npos) end = line.size();
  return line.substr(0, query + 1) + KxHttpRequest::RedactCgi(line.substr(query + 1, end - query - 1)) +
         line.substr(end);
}

bool IsSecretField(std::string name) {
  if (!name.empty()) strlwr(name.data());
  // "kx-credentials" carries a user's password too; the block-page session
  // number lets its holder act for the user while the entry lives.
  return name.find("pass") != std::string::npos || name.find("pwd") != std::string::npos ||
         name == "kx-credentials" || name == "kx-session";
}

}  // namespace

// The stream's device: the socket, with a cap on what the client may send
// and the reply traced as it goes out. Input is traced by Run (redacted).
class KxHttpRequest::RequestDevice : public KxDevice {
 public:
  RequestDevice(KxTcpSocket& socket, KxTrace* trace) : m_socket(socket), m_trace(trace) {}

  ssize_t Read(char* buffer, size_t bytes) override {
    if (m_read >= kMaxRequestInput) {
      m_failed = true;
      return -1;
    }
    if (bytes > kMaxRequestInput - m_read) bytes = kMaxRequestInput - m_read;
    ssize_t n = m_socket.Read(buffer, bytes);
    if (n > 0) m_read += static_cast<size_t>(n);
    if (n < 0) m_failed = true;
    return n;
  }
  ssize_t Write(const char* buffer, size_t bytes) override {
    ssize_t n = m_socket.Write(buffer, bytes);
    if (n > 0 && m_trace && m_trace->isTraceEnabled()) {
      std::string traced(buffer, static_cast<size_t>(n));
      RedactCookies(traced);
      m_trace->dataTrace(traced.data(), static_cast<unsigned long>(traced.size()), 1);
    }
    return n;
  }
  bool Flush() override { return m_socket.Flush(); }
  void Close() override {}
  // A read failed (time-out, reset) rather than meeting the end of input.
  bool Failed() const { return m_failed; }

 private:
  // Masks the values of the reply head's Set-Cookie lines (they carry
  // secrets such as an override's cancel key); the head may arrive in pieces.
  void RedactCookies(std::string& text) {
    static constexpr char kName[] = "set-cookie:";
    for (char& c : text) {
      if (!m_inHead) return;
      if (c == '\n') {
        if (m_lineLength == 0) m_inHead = false;
        m_lineLength = 0;
        m_masking = false;
        continue;
      }
      if (c == '\r') continue;
      if (m_masking) {
        c = '*';
        continue;
      }
      if (m_lineLength < sizeof kName - 1 && std::tolower(static_cast<unsigned char>(c)) != kName[m_lineLength]) {
        m_lineLength = sizeof kName;  // not that header: past the name
      } else if (m_lineLength < sizeof kName - 1 && m_lineLength + 1 == sizeof kName - 1) {
        m_masking = true;
      }
      ++m_lineLength;
    }
  }

  KxTcpSocket& m_socket;
  KxTrace* m_trace;
  size_t m_read = 0;
  bool m_failed = false;
  bool m_inHead = true;      // the reply's head is still being written
  bool m_masking = false;    // inside a Set-Cookie value
  size_t m_lineLength = 0;   // characters of the head's current line
};

KxHttpRequest::KxHttpRequest(KxTcpSocket* sock, KxHttpRequestMap& requestMap, KxTrace* pTrace, unsigned int timeout)
    : m_socket(sock), m_requestMap(requestMap), m_pTrace(pTrace), m_timeout(timeout) {}

KxHttpRequest::~KxHttpRequest() {
  Unregister();
  CloseSocket(false);
}

void KxHttpRequest::CloseSocket(bool force) {
  std::lock_guard<std::mutex> lock(m_closeLock);
  if (!m_socket || !m_socket->IsOpen()) return;
  // Before the close: a client that sees the end may connect again at once,
  // and this connection must no longer count against its address then.
  m_peerLease.Release();
  try {
    if (force)
      m_socket->CloseForce();
    else
      m_socket->Close();
  } catch (const KxNetworkException&) {
  }
}

void KxHttpRequest::Stop() {
  // Before the shutdown: the read it ends must not pass for the end of a
  // request.
  m_stopping = true;
  // Shut down rather than close: the worker may be inside a read on this
  // descriptor, and a closed number can be reused at once by another socket.
  std::lock_guard<std::mutex> lock(m_closeLock);
  if (m_socket && m_socket->IsOpen()) ::shutdown(m_socket->GetHandle(), SHUT_RDWR);
}

bool KxHttpRequest::Stopping() const {
  if (m_stopping) return true;
  // A request the pool had not started when the server stopped was not
  // stopped itself.
  KxTcpServer* server = GetServer();
  return server && server->IsStopping();
}

KxInetAddress KxHttpRequest::getRemoteAddresss() {
  try {
    return m_socket->GetRemoteAddress();
  } catch (const KxNetworkException&) {
    return KxInetAddress();
  }
}

void KxHttpRequest::SetDeadline(unsigned int seconds, KxRequestDeadlines* deadlines, unsigned int headSeconds) {
  m_deadline = seconds;
  m_headDeadline = headSeconds;
  m_deadlines = deadlines;
}

void KxHttpRequest::Run() {
  RequestDevice device(*m_socket, m_pTrace);
  KxBStream stream(device);
  // Watched from before the handshake until dispatch, and never past Run:
  // first to the head deadline (a client that trickles its head gives its
  // worker back within seconds), then to the whole request's.
  const KxRequestDeadlines::Clock::time_point start = KxRequestDeadlines::Clock::now();
  const bool headFirst = m_headDeadline != 0 && (m_deadline == 0 || m_headDeadline < m_deadline);
  KxRequestDeadlines* watcher = (m_deadline != 0 || headFirst) ? m_deadlines : nullptr;
  if (watcher)
    watcher->Watch(this, start + std::chrono::seconds(headFirst ? m_headDeadline : m_deadline));
  struct Unwatch {
    KxRequestDeadlines*& watcher;
    KxHttpRequest* request;
    void Now() {
      if (watcher) watcher->Unwatch(request);
      watcher = nullptr;
    }
    ~Unwatch() { Now(); }
  } unwatch{watcher, this};
  try {
    if (Stopping()) {
      CloseSocket(true);
      return;
    }
    m_socket->AcceptSocket();

    if (m_timeout != 0) {
      KxSelect select;
      select.AddReader(m_socket->GetHandle());
      if (select.Select(KxTimePeriod(0, 0, 0, m_timeout), true) == 0) {
        trace("KxHttpRequest: idle connection closed");
        CloseSocket(true);
        return;
      }
      // Every later read is bounded too, so a client that stops half-way
      // cannot hold the worker.
      timeval tv{static_cast<time_t>(m_timeout), 0};
      ::setsockopt(m_socket->GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    std::deque<std::string> lines;
    // A client that half-closes after its header is still served; one that
    // went quiet, failed or sent too much is not.
    if (!ReadHeaderBlock(stream, lines) || device.Failed()) {
      CloseSocket(true);
      return;
    }
    if (watcher && headFirst) {
      if (m_deadline != 0)
        watcher->Watch(this, start + std::chrono::seconds(m_deadline));
      else
        unwatch.Now();
    }
    TraceHeaderBlock(lines);
    parseRequest(lines);
    if (HasTwoFramings()) {
      unwatch.Now();
      RefuseBadRequest(stream);
      return;
    }

    if (getMethod() == "POST") {
      const std::string declared = getHeader("content-length");
      std::uint64_t length = 0;
      if (!declared.empty() &&
          (!ParseContentLength(declared, length) || length > static_cast<std::uint64_t>(KxCgi::kMaxContentLength))) {
        CloseSocket(true);  // a body we cannot frame is not guessed at
        return;
      }
      if (length > 0 && !getCgi().parseData(stream, static_cast<int>(length))) {
        CloseSocket(true);  // cut short: never half a form to a handler
        return;
      }
    }
    unwatch.Now();
    // A stop or the deadline cut the head or the body short: nobody is left
    // to answer.
    if (Stopping()) {
      CloseSocket(true);
      return;
    }

    m_requestMap.dispatchRequest(getRequestedFilename(), *this, stream);
    if (m_socket->IsOpen()) {
      stream.Flush();
      // The end of the reply is announced (a TLS close-notify) before the
      // close, so a client can tell a whole reply from a cut one. The place
      // is given back first: the client may connect again once it sees it.
      {
        std::lock_guard<std::mutex> lock(m_closeLock);
        m_peerLease.Release();
      }
      m_socket->ShutdownSocket();
      CloseSocket(false);
    }
  } catch (...) {
    // No error reply: the connection just ends.
    CloseSocket(false);
  }
}

bool KxHttpRequest::HasTwoFramings() const {
  return !getHeader("transfer-encoding").empty() && !getHeader("content-length").empty();
}

void KxHttpRequest::RefuseBadRequest(KxBStream& stream) {
  static constexpr char kBadRequest[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  stream.Write(kBadRequest, sizeof kBadRequest - 1);
  stream.Flush();
  {
    std::lock_guard<std::mutex> lock(m_closeLock);
    m_peerLease.Release();
  }
  m_socket->ShutdownSocket();
  CloseSocket(false);
}

void KxHttpRequest::TraceHeaderBlock(const std::deque<std::string>& lines) {
  if (!m_pTrace || !m_pTrace->isTraceEnabled()) return;
  std::string text;
  bool secret = false;  // the header a continuation line belongs to
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == 0) {
      text += RedactRequestLine(line) + "\r\n";
      continue;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      text += secret ? std::string("\t****\r\n") : line + "\r\n";
      continue;
    }
    secret = false;
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      size_t start = name.find_first_not_of(" \t");
      size_t end = name.find_last_not_of(" \t");
      if (start != std::string::npos && IsSecretHeader(name.substr(start, end - start + 1))) {
        secret = true;
        text += line.substr(0, colon) + ": ****\r\n";
        continue;
      }
    }
    text += line + "\r\n";
  }
  text += "\r\n";
  m_pTrace->dataTraceStr(text, 0);
}

std::string KxHttpRequest::RedactCgi(const std::string& cgiText) {
  std::string out;
  size_t pos = 0;
  while (pos <= cgiText.size()) {
    size_t amp = cgiText.find('&', pos);
    std::string pair = cgiText.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    std::string name;
    KxCgi::unescapeString(pair.substr(0, eq), name);
    if (eq != std::string::npos && IsSecretField(name)) {
      pair = pair.substr(0, eq) + "=****";
    } else if (eq != std::string::npos && name == "kx-encdata") {
      // Only Base64: the fields inside are redacted like the others.
      std::string escaped, decoded, inner;
      KxCgi::unescapeString(pair.substr(eq + 1), escaped);
      KxBase64Decoder::decode(escaped, decoded);
      pair = pair.substr(0, eq + 1) + KxCgi::escapeString(KxBase64Decoder::encode(RedactCgi(decoded), false), inner);
    }
    if (pos) out += '&';
    out += pair;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

void KxHttpRequest::trace(const std::string& moduleName) {
  if (!m_pTrace || !m_pTrace->isTraceEnabled()) return;
  std::ostringstream record;
  record << "Module: " << moduleName << "\nThread ID: " << KxThread::ThisThreadTid()
         << "\nHTTP METHOD: " << getMethod() << "\nRequested File: " << getRequestedFilename()
         << "\nCGI Data: " << RedactCgi(getCgi().createCgiString(true, false, true, true)) << "\n";
  m_pTrace->dataTraceStr(record.str(), 0);
}
