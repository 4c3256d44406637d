/*
 * Each public request ends up in Exchange, which builds one libcurl transfer, runs it on the
 * calling thread and frees it. A file's size and digest are taken first, so an unreadable file
 * stops the request before any connection. Exchange then chooses between HTTPS and plain loopback
 * HTTP, and that choice also decides the certificate checks and the proxy. During the transfer
 * OnHeader fills the status line and header map that callers read afterwards, while the body is
 * thrown away. The client keeps only its settings and the last response between requests.
 */
#include "KxSSHttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "KxBase64Decoder.h"
#include "KxDASLogger.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxHttpClient.h"
#include "KxNetworkException.h"
#include "KxPath.h"
#include "KxUrl.h"

namespace {

// A function-local static is built on first use and lives until exit, so the reference handed out
// by GetPostString stays valid.
const std::string& SSHttpPost() {
  static const std::string text("POST");
  return text;
}
const std::string& SSHttpPut() {
  static const std::string text("PUT");
  return text;
}
const std::string& SSHttpGet() {
  static const std::string text("GET");
  return text;
}

// One deleter serves all three C handles, so every exit from Exchange, exceptions included,
// releases them.
struct SSHttpFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libcurl's global setup is shared by all clients in the process and must run once, before the
// first handle is made.
std::once_flag g_curlInit;

// Reporting fewer bytes than were delivered would make libcurl abort the transfer, so the full
// count is returned.
std::size_t DropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Fractions are cut off, so 1500 ms becomes 1 and 999 ms becomes 0; negative periods also become
// 0.
long Seconds(const KxTimePeriod& period) { return static_cast<long>(std::max<std::int64_t>(0, period.MilliSeconds() / 1000)); }

}  // namespace

KxSSHttpClient::KxSSHttpClient(const std::string& proxy, unsigned short proxyPort,
                               const KxTimePeriod& connectTimeout, const KxTimePeriod& readTimeout,
                               const KxTimePeriod& writeTimeout)
    : m_proxy(proxy),
      m_proxyPort(proxyPort),
      m_connectTimeout(connectTimeout),
      m_readTimeout(readTimeout),
      m_writeTimeout(writeTimeout) {}

KxSSHttpClient::KxSSHttpClient(const KxTimePeriod& timeout) : KxSSHttpClient("", 0, timeout, timeout, timeout) {}

KxSSHttpClient::~KxSSHttpClient() = default;

const std::string& KxSSHttpClient::GetPostString() { return SSHttpPost(); }

void KxSSHttpClient::putFile(const KxUrl& rUrl, const std::string& strFilename) {
  Exchange(SSHttpPut(), strFilename, rUrl);
}

void KxSSHttpClient::postFile(const KxUrl& rUrl, const std::string& strFilename) {
  Exchange(SSHttpPost(), strFilename, rUrl);
}

void KxSSHttpClient::getData(const KxUrl& rUrl) { Exchange(SSHttpGet(), std::string(), rUrl); }

std::string& KxSSHttpClient::getResponseHeader(const std::string& name, std::string& header) const {
  auto it = m_responseHeaders.find(name);
  header = it == m_responseHeaders.end() ? std::string() : it->second;
  return header;
}

bool KxSSHttpClient::IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// libcurl calls this once per header line, without a terminating zero, so the length comes from
// size * count. It is static because a C callback has no object; `self` carries the client.
std::size_t KxSSHttpClient::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* client = static_cast<KxSSHttpClient*>(self);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after an interim one or a proxy's CONNECT answer).
    client->m_httpResponse = line;
    client->m_responseHeaders.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 could become.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    // "Content-Length:  12" is stored as "content-length" with "12"; a repeated header keeps its
    // last value.
    client->m_responseHeaders[name] = value == std::string::npos ? std::string() : line.substr(value);
  }
  return size * count;
}

void KxSSHttpClient::Exchange(const std::string& strMethod, const std::string& strFilename, const KxUrl& rUrl) {
  // The old response is cleared before anything can fail, so a failed request never shows the
  // status of an earlier one.
  m_httpResponse.clear();
  m_responseHeaders.clear();
  const std::string& host = rUrl.getHostname();
  // All three conditions are needed for plain HTTP; if one is missing the request goes out as
  // HTTPS.
  const bool plain = m_allowPlainLoopback && rUrl.getProtocol() == "http" && IsLoopbackLiteral(host);

  std::unique_ptr<std::FILE, SSHttpFree> file;
  std::uint64_t size = 0;
  std::string digest;
  const bool withFile = !strFilename.empty();
  if (withFile) {
    try {
      size = KxFileSystem::GetFileSize(KxPath(strFilename));
      // Content-MD5 carries the Base64 of the 16 raw digest bytes, not of the hexadecimal text.
      digest = KxBase64Decoder::encode(KxFileSystem::GetFileMD5RawDigest(KxPath(strFilename)), false);
      file.reset(std::fopen(strFilename.c_str(), "rb"));
      if (!file) throw KxFileException("cannot open " + strFilename);
    } catch (const KxFileException& e) {
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to access file: " << strFilename << ". " << e.what());
      // No exception reaches the caller here; an empty getHttpResponse is the sign that nothing
      // was sent.
      return;
    }
  }

  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::unique_ptr<CURL, SSHttpFree> curl(curl_easy_init());
  if (!curl) throw KxNetworkException("HTTP client: libcurl could not start a transfer");
  CURL* h = curl.get();

  // An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url = std::string(plain ? "http://" : "https://") + hostPart;
  // Appended piece by piece, not ":" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O2.
  if (rUrl.getPort() > 0) {
    url += ':';
    url += std::to_string(rUrl.getPort());
  }
  url += '/';
  url += KxHttpClient::escapeTarget(rUrl.getFilename());
  // libcurl copies string options, so the local strings need not outlive these calls.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // This replaces just the method word, which lets a POST use the same upload path as a PUT.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, strMethod.c_str());
  // Without this libcurl may use signals for time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, Seconds(m_connectTimeout));
  // One limit covers both directions, so the longer period wins: with 30 s for reading and 60 s
  // for writing, a transfer is dropped after 60 s below 1 byte per second.
  const long idle = std::max(Seconds(m_readTimeout), Seconds(m_writeTimeout));
  if (idle > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KxSSHttpClient::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DropBody);
  if (!plain) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name in the URL.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!m_caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_caFile.c_str());
  }
  // Only the configured proxy, never one from the environment; a loopback
  // peer is reached directly.
  std::string proxy;
  if (!plain && !m_proxy.empty()) proxy = m_proxy + ":" + std::to_string(m_proxyPort);
  // This is set even when empty: an empty string turns proxies off, while an unset option would
  // let libcurl consult the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  const std::string proxyCredentials = m_proxyUsername + ":" + m_proxyPassword;
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!m_proxyUsername.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, proxyCredentials.c_str());
  }

  std::string credentials;
  // Both parts must be present; a name without a password is ignored and the address and port are
  // used.
  if (!m_authName.empty() && !m_authPasswd.empty()) {
    credentials = m_authName + ":" + m_authPasswd;
  } else {
    std::string address;
    credentials = rUrl.getIPv4Address(address) + ":" + std::to_string(rUrl.getPort());
  }
  curl_slist* list = nullptr;
  // A header name with nothing after the colon removes the line libcurl would add itself. Dropping
  // "Expect" means an upload doesn't wait for an interim "100 Continue".
  const std::string lines[] = {"Host: " + host, "Accept:", "Expect:",
                               "Authorization: Basic " + KxBase64Decoder::encode(credentials, false)};
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  if (withFile) {
    list = curl_slist_append(list, "Content-Type: text/ldif");
    list = curl_slist_append(list, ("Content-MD5: " + digest).c_str());
    // With no read callback set, libcurl reads the FILE* with fread; the size below becomes the
    // Content-Length.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READDATA, file.get());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  }
  // The list is not copied by libcurl, so it must stay alive until the transfer has finished.
  std::unique_ptr<curl_slist, SSHttpFree> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Proxy answers see only the tunnel's own lines.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

  // This blocks until the transfer ends. An HTTP error status such as 404 still counts as
  // CURLE_OK, so callers must check getHttpResponse.
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const std::string what = std::string("HTTP client: ") + url + ": " + curl_easy_strerror(rc);
    DAS_LOG(KxDASLogger::eSeverityError, what);
    throw KxNetworkException(what);
  }
}
