/*
 * Checks and stores the settings that need more than an assignment. Key and certificate files are
 * read when the setter is called, so a bad path fails there and not when the server starts. Each
 * setter assigns only after its check has passed, leaving the old value in place when it throws.
 */
#include "create_webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "file_access_exception.h"

namespace httpserver {

namespace create_webserver_file {

std::string LoadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw file_access_exception(file);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A read error after a good open would otherwise pass as a shorter text.
  if (in.bad()) throw file_access_exception(file);
  return text;
}

}  // namespace create_webserver_file

create_webserver& create_webserver::https_mem_key(const std::string& file) {
  m_key = create_webserver_file::LoadFile(file);
  return *this;
}

create_webserver& create_webserver::https_mem_cert(const std::string& file) {
  m_cert = create_webserver_file::LoadFile(file);
  return *this;
}

create_webserver& create_webserver::bind_address(const std::string& ipv4) {
  in_addr parsed{};
  // Only the verdict is used; the text itself is stored.
  if (!ipv4.empty() && ::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) {
    throw std::invalid_argument("Not an IPv4 address: '" + ipv4 + "'");
  }
  m_bindAddress = ipv4;
  return *this;
}

}  // namespace httpserver
