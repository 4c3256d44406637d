#ifndef KXURL_H
#define KXURL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "KxInetAddress.h"

// One requested URL, parsed once into scheme, user information, password,
// host, port, file name (with its query), extension and anchor. Keeps the text
// as passed and its percent-decoded form (all positions refer to the latter).
// Host and extension are lower case; the file name is cleaned of "." and ".."
// segments and repeated slashes. Parsing never fails and never throws.
//
// The host resolves through the process-wide KxDnsCache when DNS lookups are
// enabled (and may then block for a lookup); the resolved address is cached
// in the object, so the const resolving reads modify it: one thread at a time.
class KxUrl {
 public:
  enum Protocols {
    KX_PROTO_FTP = 1,
    KX_PROTO_HTTP = 2,
    KX_PROTO_GOPHER = 4,
    KX_PROTO_IRC = 8,
    KX_PROTO_NNTP = 16,
    KX_PROTO_TELNET = 32,
    KX_PROTO_RA = 64,
    KX_PROTO_OTHER = 128,
    KX_PROTO_HTTPS = 130,
  };
  enum ServiceType {
    KX_SERVICE_NONE = 0,
    KX_SERVICE_FTP = 1,
    KX_SERVICE_HTTP = 2,
    KX_SERVICE_GOPHER = 4,
    KX_SERVICE_IRC = 8,
    KX_SERVICE_NNTP = 16,
    KX_SERVICE_TELNET = 32,
    KX_SERVICE_RA = 64,
    KX_SERVICE_OTHER = 128,
    KX_SERVICE_HTTPS = 130,  // the OTHER bit plus the HTTP bit
    KX_SERVICE_ALL = 255,
  };
  enum DefaultPort {
    KX_PORT_HTTP = 80,
    KX_PORT_FTP = 21,
    KX_PORT_GOPHER = 70,
    KX_PORT_IRC = 6667,
    KX_PORT_NNTP = 119,
    KX_PORT_TELNET = 23,
    KX_PORT_RA = 6770,
    KX_PORT_HTTPS = 443,
    KX_PORT_UNKNOWN = -1,
  };

  KxUrl();
  explicit KxUrl(const std::string& text);
  KxUrl(const KxUrl&) = default;
  KxUrl& operator=(const KxUrl&) = default;
  virtual ~KxUrl();

  // Replaces the whole value by the parse of `text`.
  void setUrl(const std::string& text);
  // Puts `name` in place of the host of the text as passed, then re-parses.
  void setHostname(const std::string& name);
  // Empties the segments and flags, unresolves; the two texts stay.
  void reset();

  const std::string& getProtocol() const { return m_protocol; }
  const std::string& getUserInfo() const { return m_userinfo; }
  const std::string& getPassWord() const { return m_password; }
  const std::string& getHostname() const { return m_hostname; }
  int getPort() const { return m_port; }  // -1 when the URL names none
  const std::string& getFilename() const { return m_filename; }
  const std::string& getExtension() const { return m_extension; }
  const std::string& getAnchor() const { return m_anchor; }
  const std::string& getUnescapedUrl() const { return m_unescapedUrl; }
  const std::string& getEscapedUrl() const { return m_escapedUrl; }

  void setIpAddress(uint32_t addr);  // IPv4, host order
  void setIpAddress(const KxInetAddress& addr);
  // The held address as it stands (nothing resolved); writable by callers.
  KxInetAddress& getIpAddressReference() const { return m_ipAddress; }

  ServiceType getServiceType() const;
  static DefaultPort getDefaultPort(unsigned short serviceType);
  static DefaultPort getDefaultPort(const std::string& scheme);  // exact, case-sensitive

  // A numeric host (inet_aton forms, IPv6 text) becomes its canonical text
  // and the held address; the unescaped text is rebuilt around it.
  void normalizeHostname();

  // Resolve (when enabled and still unresolved), then read the address.
  void getIpAddress(KxInetAddress& out) const;
  // IPv4 only: `out` is left untouched for an IPv6 address.
  void getIpAddress(unsigned int& out) const;
  // Throws KxNetworkException when the address is IPv6.
  uint32_t getIpAddress() const;
  // Dotted IPv4 text of the host (resolving even when lookups are disabled);
  // "" when it has no IPv4 address.
  std::string& getIPv4Address(std::string& out) const;
  // Fills the held address from the DNS cache when lookups are enabled and it
  // is still the any address. Cache exceptions are swallowed.
  void checkResolveHostname(bool ipv4Only) const;

  // Process-wide switch, set once at start-up; initially on.
  static void enableDnsLookup(bool on);

  // Both append to `out` and return it. Escaping keeps ASCII letters and
  // digits and writes every other byte as %XX (upper-case hex). Unescaping
  // decodes %XX once and turns '+' into a space; a stray '%' stays.
  static std::string& escapeString(const std::string& in, std::string& out);
  static std::string& unescapeString(const std::string& in, std::string& out);

 private:
  friend class KxUrlTestPeer;

  void parse();
  bool isFormattingGood();
  void parseHostPart(size_t start, size_t end);
  void cleanFilename();
  void deriveExtension();

  mutable KxInetAddress m_ipAddress;
  int32_t m_port;
  std::string m_unescapedUrl;
  std::string m_escapedUrl;
  std::string m_protocol;
  std::string m_userinfo;
  std::string m_password;
  std::string m_hostname;
  std::string m_portString;
  std::string m_filename;
  std::string m_extension;
  std::string m_anchor;
  uint64_t m_protocol_placeholder;
  uint64_t m_userinfo_placeholder;
  uint64_t m_password_placeholder;
  uint64_t m_hostname_placeholder;
  uint64_t m_port_placeholder;
  uint64_t m_anchor_placeholder;
  bool m_protocol_segment;
  bool m_userinfo_segment;
  bool m_password_segment;
  bool m_hostname_segment;
  bool m_port_segment;
  bool m_filename_segment;
  bool m_anchor_segment;
  bool m_ipv6_hostname;
  bool m_schemePrefixed;  // "http://" was put in front of the unescaped text

  static std::atomic<bool> s_enableDnsLookup;
};

#endif
