#ifndef KX_HTTPSERVER_HTTP_REQUEST_H
#define KX_HTTPSERVER_HTTP_REQUEST_H

#include <string>

namespace httpserver {

// What a resource sees of one request. Made by the server; a resource reads
// it during one render call and does not keep it.
class http_request {
 public:
  // The path, percent escapes decoded ("+" stays).
  const std::string& get_path() const { return m_path; }
  // The method as the client sent it ("GET", "POST", ...).
  const std::string& get_method() const { return m_method; }
  // "?" and the arguments in request order as key=value joined by "&", with
  // their percent escapes intact ("+" reads as a blank); "" without any.
  const std::string& get_querystring() const { return m_query; }
  // The whole body; empty in render_headers.
  const std::string& get_content() const { return m_content; }
  // The basic-authentication user and password; both empty without a
  // valid "Authorization: Basic" header.
  const std::string& get_user() const { return m_user; }
  const std::string& get_pass() const { return m_pass; }
  // The client's address as text ("127.0.0.1", "::1"); empty when unknown.
  const std::string& get_requestor() const { return m_requestor; }

  // Filled by the server (and by tests that call a resource directly).
  void set_path(std::string v) { m_path = std::move(v); }
  void set_method(std::string v) { m_method = std::move(v); }
  void set_querystring(std::string v) { m_query = std::move(v); }
  void set_content(std::string v) { m_content = std::move(v); }
  void grow_content(const char* data, std::size_t size) { m_content.append(data, size); }
  void set_requestor(std::string v) { m_requestor = std::move(v); }
  void set_credentials(std::string user, std::string pass) {
    m_user = std::move(user);
    m_pass = std::move(pass);
  }

 private:
  std::string m_path;
  std::string m_method;
  std::string m_query;
  std::string m_content;
  std::string m_user;
  std::string m_pass;
  std::string m_requestor;
};

}  // namespace httpserver

#endif
