#ifndef KXHTTPCONNECTION_H
#define KXHTTPCONNECTION_H

#include <cstdint>
#include <string>

#include "KxBasicConnection.h"
#include "KxTimePeriod.h"

typedef void CURL;
struct curl_slist;

// A pooled HTTP(S) connection whose transport is one libcurl easy handle
// (libcurl keeps the TCP or TLS connection alive between requests on it).
//
// The first Connect creates the handle and fixes its port, time-out,
// credentials, header list and body sink; later Connects change only the URL
// (and, in the five-argument form, the time-out). TLS verification and all
// other transfer settings are libcurl's defaults. Transfers never throw: Send
// reports in the response (result, HTTP code, body). One thread at a time.
class KxHTTPConnection : public KxBasicConnection {
 public:
  enum eHttpCodes { HTTP_NO_ERROR = 0, TIMEOUT = 1, UNKNOWN_ERROR = 2 };

  struct HTTPResponse {
    std::int32_t result = HTTP_NO_ERROR;
    std::int64_t code = 0;  // HTTP status, 0 when there is none
    std::string body;       // the response body, or an error text
  };

  // `headers`: the pool's list, shared and not owned.
  explicit KxHTTPConnection(curl_slist* headers);
  ~KxHTTPConnection() override;

  // Option failures throw KxBasicConnectionException ("CURL error, code: N",
  // "Could not initialize curl handle").
  virtual void Connect(unsigned short port, const std::string& url, const KxTimePeriod& timeout);
  virtual void Connect(const std::string& user, const std::string& password, unsigned short port,
                       const std::string& url, const KxTimePeriod& timeout);
  // The next request posts `body`, which is not copied: it must stay
  // unchanged until Send returns.
  void SetPostRequest(const std::string& body);
  // Performs the request and fills the response; never throws.
  void Send();
  // The body arrives during Send: nothing to do.
  virtual void Receive();

  int GetResponseResult() const { return m_response.result; }
  int GetResponseCode() const { return static_cast<int>(m_response.code); }
  std::string& GetResponseBody() { return m_response.body; }

  // Frees the easy handle.
  void Close() override;

 private:
  static size_t WriteBody(char* data, size_t size, size_t count, void* body);
  void SetTimeout(const KxTimePeriod& timeout);

  CURL* m_curlHandle;
  curl_slist* m_headerList;
  KxTimePeriod m_timeout;
  HTTPResponse m_response;
};

#endif
