#ifndef KX_HTTPSERVER_HTTP_RESPONSE_H
#define KX_HTTPSERVER_HTTP_RESPONSE_H

#include <string>
#include <utility>

namespace httpserver {

// One answer: a body sent as it stands, its status and its content type.
// Immutable once made; the server copies the body when it sends it.
class http_response {
 public:
  explicit http_response(std::string content = "", int response_code = 200,
                         std::string content_type = "text/plain")
      : m_content(std::move(content)), m_code(response_code), m_contentType(std::move(content_type)) {}

  const std::string& get_content() const { return m_content; }
  int get_response_code() const { return m_code; }
  const std::string& get_content_type() const { return m_contentType; }

 private:
  std::string m_content;
  int m_code;
  std::string m_contentType;
};

}  // namespace httpserver

#endif
