#ifndef KX_HTTPSERVER_HTTP_RESPONSE_H
#define KX_HTTPSERVER_HTTP_RESPONSE_H

#include <string>
#include <utility>
#include <vector>

namespace httpserver {

// One answer: a body sent as it stands, its status and its content type.
// Not changed once returned to the server, which copies the body when it
// sends it.
class http_response {
 public:
  explicit http_response(std::string content = "", int response_code = 200,
                         std::string content_type = "text/plain")
      : m_content(std::move(content)), m_code(response_code), m_contentType(std::move(content_type)) {}

  // A header sent beside the content type (set before the answer is
  // returned to the server).
  void add_header(std::string name, std::string value) { m_headers.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& get_headers() const { return m_headers; }
  // The connection ends once this answer is sent.
  void set_close() { m_close = true; }
  bool get_close() const { return m_close; }

  const std::string& get_content() const { return m_content; }
  int get_response_code() const { return m_code; }
  const std::string& get_content_type() const { return m_contentType; }

 private:
  std::string m_content;
  int m_code;
  std::string m_contentType;
  std::vector<std::pair<std::string, std::string>> m_headers;
  bool m_close = false;
};

}  // namespace httpserver

#endif
