#ifndef KX_HTTPSERVER_CREATE_WEBSERVER_H
#define KX_HTTPSERVER_CREATE_WEBSERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace httpserver {

// The settings of one webserver, filled in builder style. The server polls
// its connections on threads of its own; TLS keys and certificates are PEM
// text read from their files when set here.
class create_webserver {
 public:
  explicit create_webserver(std::uint16_t port = 80) : m_port(port) {}

  create_webserver& port(std::uint16_t p) {
    m_port = p;
    return *this;
  }
  // Threads polling the connections; 1 or less means one thread.
  create_webserver& max_threads(int n) {
    m_maxThreads = n;
    return *this;
  }
  // Seconds of inactivity after which a connection is closed (180 unless
  // set; 0 never).
  create_webserver& connection_timeout(int seconds) {
    m_connectionTimeout = seconds;
    return *this;
  }
  create_webserver& use_ssl() {
    m_useSsl = true;
    return *this;
  }
  create_webserver& no_ssl() {
    m_useSsl = false;
    return *this;
  }
  // Read the whole PEM file now; file_access_exception when it cannot be
  // read.
  create_webserver& https_mem_key(const std::string& file);
  create_webserver& https_mem_cert(const std::string& file);
  // The IPv4 address to listen on ("" for every address, the default).
  // std::invalid_argument for a text that is not a dotted IPv4 address.
  create_webserver& bind_address(const std::string& ipv4);
  // Largest request body taken (0, the default: no limit). A request that
  // declares a longer body is answered 413 once its resource has let its
  // headers through, before the body is read; a body of no declared length
  // that grows past the limit has its connection closed.
  create_webserver& max_body_size(std::size_t bytes) {
    m_maxBodySize = bytes;
    return *this;
  }

  // Open connections at most, in all and from one client address. A
  // connection past either is closed at once, and the first refusal of an
  // episode is logged (see refusal_log), naming the address and the limit;
  // the episode ends once that count is below its limit again. The
  // per-address limit is meant to stay below the total, so that one host
  // cannot take the server from the others.
  create_webserver& connection_limit(unsigned n) {
    m_connectionLimit = n;
    return *this;
  }
  create_webserver& per_address_connection_limit(unsigned n) {
    m_perAddressLimit = n;
    return *this;
  }
  // Receives each refusal line; called on the server's threads, and not
  // under any of its locks. None by default (the refusals then go unlogged).
  create_webserver& refusal_log(std::function<void(const std::string&)> log) {
    m_refusalLog = std::move(log);
    return *this;
  }

  std::uint16_t get_port() const { return m_port; }
  int get_max_threads() const { return m_maxThreads; }
  int get_connection_timeout() const { return m_connectionTimeout; }
  bool get_use_ssl() const { return m_useSsl; }
  const std::string& get_https_mem_key() const { return m_key; }
  const std::string& get_https_mem_cert() const { return m_cert; }
  const std::string& get_bind_address() const { return m_bindAddress; }
  std::size_t get_max_body_size() const { return m_maxBodySize; }
  unsigned get_connection_limit() const { return m_connectionLimit; }
  unsigned get_per_address_connection_limit() const { return m_perAddressLimit; }
  const std::function<void(const std::string&)>& get_refusal_log() const { return m_refusalLog; }

 private:
  std::uint16_t m_port;
  int m_maxThreads = 1;
  int m_connectionTimeout = 180;
  bool m_useSsl = false;
  std::string m_key;
  std::string m_cert;
  std::string m_bindAddress;
  std::size_t m_maxBodySize = 0;
  // Below the usual 1,024 descriptors of a process, and far more than the
  // few clients of one host need.
  unsigned m_connectionLimit = 512;
  unsigned m_perAddressLimit = 32;
  std::function<void(const std::string&)> m_refusalLog;
};

}  // namespace httpserver

#endif
