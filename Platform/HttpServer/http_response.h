#ifndef KX_HTTPSERVER_HTTP_RESPONSE_H
#define KX_HTTPSERVER_HTTP_RESPONSE_H

#include <chrono>
#include <string>
#include <utility>

namespace httpserver {

// One answer: a body sent as it stands, its status and its content type.
// Not changed once returned to the server, which copies the body when it
// sends it.
class http_response {
 public:
  explicit http_response(std::string content = "", int response_code = 200,
                         std::string content_type = "text/plain")
      : m_content(std::move(content)), m_code(response_code), m_contentType(std::move(content_type)) {}

  // An answer that the server sends only once `delay` has passed, without
  // holding a thread meanwhile (the connection waits, suspended). Set before
  // the answer is returned to the server.
  void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }
  std::chrono::milliseconds get_delay() const { return m_delay; }

  const std::string& get_content() const { return m_content; }
  int get_response_code() const { return m_code; }
  const std::string& get_content_type() const { return m_contentType; }

 private:
  std::string m_content;
  int m_code;
  std::string m_contentType;
  std::chrono::milliseconds m_delay{0};
};

}  // namespace httpserver

#endif
