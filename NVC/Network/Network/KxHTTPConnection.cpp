/*
 * Runs blocking HTTP transfers on one libcurl easy handle that is kept between requests. Connect
 * creates the handle on first use and afterwards changes its URL, SetPostRequest turns the
 * transfer into a POST, and Send performs it and leaves the outcome in m_response. Setup errors
 * throw KxBasicConnectionException, while a failed transfer is reported through the result and
 * body. Receive has nothing to do, since WriteBody collects the body during Send.
 */
#include "KxHTTPConnection.h"

#include <curl/curl.h>

#include "KxBasicConnectionException.h"

namespace {

void HandleErrorCurlCode(CURLcode code) {
  if (code != CURLE_OK) throw KxBasicConnectionException("CURL error, code: " + std::to_string(code));
}

}  // namespace

KxHTTPConnection::KxHTTPConnection(curl_slist* headers) : m_curlHandle(nullptr), m_headerList(headers) {}

KxHTTPConnection::~KxHTTPConnection() { Close(); }

// libcurl may call this several times per response, so it appends; returning any other number than
// the bytes given would abort the transfer.
size_t KxHTTPConnection::WriteBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void KxHTTPConnection::SetTimeout(const KxTimePeriod& timeout) {
  m_timeout = timeout;
  HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.MilliSeconds())));
}

void KxHTTPConnection::Connect(unsigned short port, const std::string& url, const KxTimePeriod& timeout) {
  if (!m_curlHandle) {
    m_curlHandle = curl_easy_init();
    if (!m_curlHandle) throw KxBasicConnectionException("Could not initialize curl handle");
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_PORT, static_cast<long>(port)));
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_WRITEFUNCTION, &KxHTTPConnection::WriteBody));
    // The handle keeps this address, so the object must stay in place while the handle lives.
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_WRITEDATA, &m_response.body));
    SetTimeout(timeout);
    // Time-outs without signals: many threads run transfers at once.
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_NOSIGNAL, 1L));
    // libcurl does not copy the list: it must outlive the transfers.
    if (m_headerList) HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_HTTPHEADER, m_headerList));
  }
  HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_URL, url.c_str()));
}

void KxHTTPConnection::Connect(const std::string& user, const std::string& password, unsigned short port,
                               const std::string& url, const KxTimePeriod& timeout) {
  if (!m_curlHandle) {
    Connect(port, url, timeout);
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_USERNAME, user.c_str()));
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_PASSWORD, password.c_str()));
  } else {
    HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_URL, url.c_str()));
  }
  if (timeout != m_timeout) SetTimeout(timeout);
}

void KxHTTPConnection::SetPostRequest(const std::string& body) {
  if (!m_curlHandle) throw KxBasicConnectionException("Could not initialize curl handle");
  HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_POST, 1L));
  // Only the pointer is kept, so `body` must stay alive and unchanged until Send returns.
  HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_POSTFIELDS, body.c_str()));
  HandleErrorCurlCode(curl_easy_setopt(m_curlHandle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())));
}

void KxHTTPConnection::Send() {
  // WriteBody appends, so an earlier response would otherwise precede the new one.
  m_response.body.clear();
  m_response.code = 0;
  if (!m_curlHandle) {
    m_response.result = UNKNOWN_ERROR;
    m_response.body = "No curl handle: Connect first";
    return;
  }
  CURLcode code = curl_easy_perform(m_curlHandle);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(m_curlHandle, CURLINFO_RESPONSE_CODE, &status);
    // Means the transfer completed, whatever the server answered: a 404 page arrives here with
    // code 404.
    m_response.result = HTTP_NO_ERROR;
    m_response.code = status;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    m_response.result = TIMEOUT;
    // Replaces any part of the body received before the time-out.
    m_response.body = "Curl request timed out";
  } else {
    m_response.result = UNKNOWN_ERROR;
    m_response.body = curl_easy_strerror(code);
  }
}

void KxHTTPConnection::Receive() {}

void KxHTTPConnection::Close() {
  if (m_curlHandle) curl_easy_cleanup(m_curlHandle);
  // Makes a repeated Close skip the cleanup and lets Connect build a new handle.
  m_curlHandle = nullptr;
  KxBasicConnection::Close();
}
