/*
 * Sends one HTTP/1.0 GET or POST per connection, directly or through a proxy, and keeps the status
 * line and headers of the reply. get and post clear the old response, then run connect,
 * writeRequest and readResponse in that order, each relying on the socket and stream that connect
 * set up. The body is left unread for the caller to take from getStream. Another thread may call
 * cancel, which sets m_canceled and wakes the driving thread by shutting the socket down;
 * m_socketLock keeps the socket object in place meanwhile.
 */
#include "KxHttpClient.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <deque>

#include "KxBStream.h"
#include "KxBase64Decoder.h"
#include "KxCRuntime.h"
#include "KxDnsCache.h"
#include "KxHttpRequestUtils.h"
#include "KxInetAddress.h"
#include "KxNetworkException.h"
#include "KxSelect.h"
#include "KxUrl.h"

namespace {

// The length of one wait. connect and readResponse count these waits as seconds, so another value
// would change their time-outs.
const KxTimePeriod kStep(0, 0, 0, 1);

std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(start, end - start + 1);
}

}  // namespace

// Escapes control characters, the space and DEL, so that nothing in a target can end the request
// line or begin a header: a space becomes "%20" and a carriage return "%0D". "%" passes unchanged,
// so text that is already escaped is not escaped twice.
std::string KxHttpClient::escapeTarget(const std::string& target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    // Where char is signed, bytes from 0x80 up would be negative, fail the test below and index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c != 0x7F) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void KxHttpClient::clearResponse() {
  m_httpResponse.clear();
  m_responseHeaders.clear();
}

KxHttpClient::KxHttpClient(const KxTimePeriod& connectTimeout)
    : m_proxyPort(0), m_useProxy(false), m_sendingThroughProxy(false), m_canceled(false),
      m_connectTimeout(connectTimeout) {
  NewSocket();
}

KxHttpClient::KxHttpClient(const std::string& proxy, unsigned short proxyPort, const KxTimePeriod& connectTimeout,
                           const KxTimePeriod& readTimeout, const KxTimePeriod& writeTimeout)
    : m_proxy(proxy),
      m_proxyPort(proxyPort),
      m_useProxy(!proxy.empty()),
      m_sendingThroughProxy(false),
      m_canceled(false),
      m_connectTimeout(connectTimeout),
      m_readTimeout(readTimeout),
      m_writeTimeout(writeTimeout) {
  NewSocket();
}

KxHttpClient::~KxHttpClient() { close(); }

void KxHttpClient::NewSocket() {
  // A time-out socket serves one connection: every connect gets a new one,
  // with the time-outs as they are now.
  auto socket = std::make_unique<KxTcpTimeoutSocket>(KxInetAddress(), KxTimePeriod(), m_readTimeout, m_writeTimeout,
                                                     false);
  // The socket is built before the lock is taken, so cancel waits only for the swap.
  std::lock_guard<std::mutex> lock(m_socketLock);
  m_socket = std::move(socket);
}

void KxHttpClient::close() {
  // The stream works on the socket, so it goes before the socket is closed or replaced.
  m_stream.reset();
  std::lock_guard<std::mutex> lock(m_socketLock);
  if (m_socket && m_socket->IsOpen()) m_socket->Close();
}

void KxHttpClient::reset() {
  close();
  NewSocket();
  m_socket->Open();
}

void KxHttpClient::cancel() {
  // Set before the shutdown, so the thread that wakes finds the flag and reports a cancel rather
  // than a connection error.
  m_canceled = true;
  // A shutdown wakes the blocked wait at once; the driving thread closes
  // the socket itself, so no descriptor is closed under its feet.
  std::lock_guard<std::mutex> lock(m_socketLock);
  if (m_socket && m_socket->IsOpen()) ::shutdown(m_socket->GetHandle(), SHUT_RDWR);
}

// The reference holds until close or the next connect, both of which destroy the stream.
KxBStream& KxHttpClient::getStream() {
  if (!m_stream) throw KxNetworkException("There is no connection to give you a stream on", 0);
  return *m_stream;
}

// readResponse stores names in lower case, so ask for "content-type". An absent header and one
// with an empty value both give "".
std::string& KxHttpClient::getResponseHeader(const std::string& name, std::string& header) const {
  header.clear();
  auto it = m_responseHeaders.find(name);
  if (it != m_responseHeaders.end()) header = it->second;
  return header;
}

void KxHttpClient::connect(const KxUrl& url) {
  // Forgets an earlier cancel, so the client can be used again.
  m_canceled = false;
  std::string host = url.getHostname();
  int port = url.getPort();
  bool viaProxy = m_useProxy && !m_proxy.empty();
  if (viaProxy) {
    host = m_proxy;
    port = m_proxyPort;
  }

  // When the proxy and the target host share an address, the proxy is passed over and the request
  // goes straight to the URL's own host and port. Ports play no part in the comparison.
  if (m_useProxy) {
    try {
      KxDnsCache& dns = KxDnsCache::Itself();
      std::vector<KxInetAddress> proxyAddrs = dns.GetAllIPs(m_proxy, false);
      std::vector<KxInetAddress> hostAddrs = dns.GetAllIPs(url.getHostname(), false);
      bool same = false;
      for (const auto& p : proxyAddrs)
        for (const auto& h : hostAddrs) same = same || KxInetAddress::EqualNoPort(p, h);
      if (same) {
        m_useProxy = false;
        viaProxy = false;
        host = url.getHostname();
        port = url.getPort();
      }
    } catch (...) {
      // No answer: keep going through the proxy.
    }
  }
  if (port <= 0) port = 80;

  KxInetAddress address;
  if (viaProxy) {
    KxInetAddress::GetOneAddress(host, address, true);
  } else {
    url.getIpAddress(address);
    // An IPv4 address is needed, because the stepped connect below fills a sockaddr_in.
    if (address.IsAnyAddress() || !address.IsV4()) KxInetAddress::GetOneAddress(host, address, true);
  }
  address.SetPort(static_cast<uint16_t>(port));
  m_sendingThroughProxy = viaProxy;

  // Must come before GetHandle: it closes the old socket and opens a new one with another
  // descriptor.
  reset();
  int fd = m_socket->GetHandle();
  unsigned steps = m_connectTimeout.Seconds();
  if (steps == 0) {
    m_socket->SetConnectTimeout(KxTimePeriod());
    m_socket->Connect(address);  // waits without limit
  } else {
    // A non-blocking connect watched in one-second steps, so cancel() is
    // seen soon.
    sockaddr_in sin{};
    address.GetAddr(sin);
    m_socket->SetNonBlockingMode(true);
    // A connect that succeeds at once skips the wait; EINPROGRESS is the normal answer of a
    // non-blocking socket.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
      int err = errno;
      if (err != EINPROGRESS && err != EAGAIN) throw KxNetworkException("Connect failed: " + std::to_string(err), err);
      KxSelect select;
      select.AddWriter(fd);
      select.AddException(fd);
      for (unsigned i = 0; i < steps; ++i) {
        int ready = select.Select(kStep, true);
        if (m_canceled) throw KxNetworkException("Error connect was canceled.", ECANCELED);
        if (ready == 0) continue;
        // A socket also becomes writable when its connect fails, so SO_ERROR is read before
        // Writable is taken as success.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (ready < 0 || select.Exceptional(fd) ||
            (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0))
          throw KxNetworkException("Error connecting to server.", soError);
        if (select.Writable(fd)) break;
      }
    }
    m_socket->SetNonBlockingMode(false);
  }
  m_stream = std::make_unique<KxBStream>(*m_socket);
}

void KxHttpClient::writeRequest(const std::string& method, const std::string& postData, const KxUrl& url) {
  if (!m_stream) throw KxNetworkException("Socket is not connected", 0);
  KxBStream& out = *m_stream;
  out << method << " ";
  // A proxy needs the full URL to know where to forward the request; a server gets only the path,
  // with the leading "/" added here.
  if (m_sendingThroughProxy)
    out << escapeTarget(url.getUnescapedUrl());
  else
    out << "/" << escapeTarget(url.getFilename());
  out << " HTTP/1.0\r\n";
  out << "User-Agent: Kestrion server 4.X\r\n";
  if (method == "POST") {
    out << "Content-Length: " << std::to_string(postData.size()) << "\r\n";
    out << "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  if (!m_username.empty())
    out << "Authorization: Basic " << KxBase64Decoder::encode(m_username + ":" + m_password) << "\r\n";
  // The proxy's credentials go to the proxy only, never to the server.
  if (!m_proxyUsername.empty() && m_sendingThroughProxy)
    out << "Proxy-Authorization: Basic " << KxBase64Decoder::encode(m_proxyUsername + ":" + m_proxyPassword)
        << "\r\n";
  out << "\r\n";
  if (!postData.empty()) out << postData;
  // The request has to leave before readResponse starts to wait for the answer.
  out.Flush();
}

// Waits for the first bytes, decides from them whether a status line follows, then takes in the
// header block.
void KxHttpClient::readResponse() {
  if (!m_stream) throw KxNetworkException("Socket is not connected", 0);
  int fd = m_socket->GetHandle();
  unsigned seconds = m_readTimeout.Seconds();
  unsigned count = 0;
  char first[4];
  ssize_t got = 0;
  for (;;) {
    KxSelect select;
    select.AddReader(fd);
    select.AddException(fd);
    int ready = select.Select(seconds ? kStep : KxTimePeriod(), true);
    ++count;
    // With a read time-out of 5, data seen in the first five waits is accepted and the sixth
    // throws. Zero waits without limit.
    if (seconds && count >= seconds + 1) throw KxNetworkException("Timeout on read.", ETIMEDOUT);
    if (m_canceled) throw KxNetworkException("Error read was canceled.", ECANCELED);
    if (ready < 0 || select.Exceptional(fd)) throw KxNetworkException("Error reading response from server.");
    if (ready == 0) continue;
    // Peeking leaves the bytes in the socket, so the header reader, or the caller of a reply
    // without headers, still gets them from the start.
    got = ::recv(fd, first, sizeof first, MSG_PEEK);
    if (got <= 0) throw KxNetworkException("Error reading response header");
    break;
  }

  // Fewer than four bytes so far decide by what is there: a beginning of
  // "http" is read as a status line (the line read waits for the rest).
  bool http = true;
  // "HT" still counts as a beginning of "http", while "<htm" fails on its first byte.
  for (ssize_t i = 0; i < got; ++i)
    http = http && std::tolower(static_cast<unsigned char>(first[i])) == "http"[i];
  if (!http) {
    // A reply without a status line is taken as a bare body: it gets a made-up success line and no
    // headers.
    m_httpResponse = "HTTP/1.0 200 OK";
    return;
  }

  // The server's capped reader: a peer cannot make the header block grow
  // without bound.
  std::deque<std::string> lines;
  if (!KxHttpRequestUtils::ReadHeaderBlock(*m_stream, lines))
    throw KxNetworkException("Response header block too large.");
  if (lines.empty()) return;
  m_httpResponse = lines.front();
  lines.pop_front();
  // "Content-Type: text/html" is stored as "content-type" with "text/html". Lines without a colon
  // are skipped, and of a repeated header the last one stays.
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    if (!name.empty()) strlwr(name.data());
    size_t valueStart = line.find_first_not_of(" \t\r\n\f\v", colon + 1);
    m_responseHeaders[name] = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
  }
}

void KxHttpClient::get(const KxUrl& url) {
  // Cleared before connecting, so a failed request does not show the headers of the one before.
  clearResponse();
  connect(url);
  writeRequest("GET", std::string(), url);
  readResponse();
}

void KxHttpClient::post(const KxUrl& url, const std::string& data) {
  clearResponse();
  connect(url);
  // Empty data still sends the POST headers, with a Content-Length of 0.
  writeRequest("POST", data, url);
  readResponse();
}
