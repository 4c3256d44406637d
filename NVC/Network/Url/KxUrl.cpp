/*
 * Splits a URL into its parts and can then resolve, normalize or replace its host. setUrl stores
 * the text, decodes it once and passes it to parse, which locates the scheme, takes the host part
 * apart, cleans the file name and derives the extension from the result. The placeholders recorded
 * on the way are positions that setHostname later uses to splice in another host. Resolving reads
 * go through KxDnsCache and keep the answer in m_ipAddress, where the any address stands for
 * "unresolved".
 */
#include "KxUrl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "KxDnsCache.h"
#include "KxNetwork.h"

std::atomic<bool> KxUrl::s_enableDnsLookup{true};

namespace {

constexpr size_t npos = std::string::npos;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void LowerInPlace(std::string& s) {
  for (char& c : s) c = AsciiLower(c);
}

// Gives -1 for a character that is no hex digit, so test for that before combining two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes trailing characters that are not ASCII letters or digits, never the
// first character. Stops at (and reports) a ']' when `stopAtBracket`.
bool TrimTrailingNonAlnum(std::string& s, bool stopAtBracket) {
  // "example.com.." loses both dots, while "..." ends as ".", because the size test spares the
  // first character.
  while (s.size() > 1 && !IsAsciiAlnum(s.back())) {
    if (stopAtBracket && s.back() == ']') return true;
    s.pop_back();
  }
  return false;
}

}  // namespace

KxUrl::KxUrl() { reset(); }

// The scalar members have no initializers; they get their first values from the reset() inside
// setUrl.
KxUrl::KxUrl(const std::string& text) { setUrl(text); }

KxUrl::~KxUrl() = default;

void KxUrl::reset() {
  m_protocol.clear();
  m_userinfo.clear();
  m_password.clear();
  m_hostname.clear();
  m_portString.clear();
  m_filename.clear();
  m_extension.clear();
  m_anchor.clear();
  m_protocol_placeholder = m_userinfo_placeholder = m_password_placeholder = 0;
  m_hostname_placeholder = m_port_placeholder = m_anchor_placeholder = 0;
  m_ipAddress = KxInetAddress();
  m_port = -1;
  m_protocol_segment = m_userinfo_segment = m_password_segment = m_hostname_segment = false;
  m_port_segment = m_filename_segment = m_anchor_segment = m_ipv6_hostname = false;
  m_schemePrefixed = false;
}

void KxUrl::setUrl(const std::string& text) {
  // Decoded from the stored copy (`text` may be one of this URL's own
  // texts), into the buffers of the last URL: a reused KxUrl parses without
  // allocating once its buffers are long enough.
  m_escapedUrl = text;
  reset();
  m_unescapedUrl.clear();
  unescapeString(m_escapedUrl, m_unescapedUrl);
  if (!m_unescapedUrl.empty()) parse();
}

// Parsing sees the text up to its first NUL: a decoded "%00" hides the rest.
void KxUrl::parse() {
  // Must come before the length is taken: this call sets m_protocol_placeholder and may lengthen
  // m_unescapedUrl.
  if (!isFormattingGood()) return;
  const std::string& url = m_unescapedUrl;
  const size_t len = std::strlen(url.c_str());

  const size_t start = m_protocol_placeholder + 3;
  if (start >= len) {
    m_hostname_segment = false;
    return;
  }
  m_hostname_segment = true;
  m_hostname_placeholder = url.find('/', start);
  // find() searches the whole string, so a hit behind the first NUL is turned back into "none".
  if (m_hostname_placeholder >= len) m_hostname_placeholder = npos;
  if (m_hostname_placeholder == npos) {
    m_filename_segment = m_anchor_segment = false;
  } else {
    m_filename_segment = true;
    m_anchor_placeholder = url.find('#', m_hostname_placeholder);
    if (m_anchor_placeholder >= len) m_anchor_placeholder = npos;
    m_anchor_segment = m_anchor_placeholder != npos;
  }

  // Scheme: leading white space skipped, lower-cased.
  size_t s = 0;
  while (s < m_protocol_placeholder && (url[s] == ' ' || url[s] == '\t' || url[s] == '\r' || url[s] == '\n' ||
                                        url[s] == '\v' || url[s] == '\f'))
    ++s;
  if (s < m_protocol_placeholder) {
    m_protocol.assign(url, s, m_protocol_placeholder - s);
    LowerInPlace(m_protocol);
  }

  parseHostPart(start, m_hostname_placeholder == npos ? len : m_hostname_placeholder);

  if (m_filename_segment && m_hostname_placeholder != len - 1)
    m_filename.assign(url, m_hostname_placeholder + 1, len - m_hostname_placeholder - 1);
  if (m_anchor_segment) {
    m_anchor.assign(url, m_anchor_placeholder + 1, len - m_anchor_placeholder - 1);
    // A '#' that ends the text stays at the end of the file name.
    if (!m_anchor.empty()) m_filename.resize(m_filename.size() - std::min(m_filename.size(), m_anchor.size() + 1));
  }
  // Runs after the anchor is cut off, so slashes and dots in the anchor are not treated as path.
  // The extension comes last because it is read from the cleaned name.
  if (!m_filename.empty()) cleanFilename();
  deriveExtension();
}

bool KxUrl::isFormattingGood() {
  m_protocol_segment = true;
  const char* text = m_unescapedUrl.c_str();
  const char* found = std::strstr(text, "://");
  if (found == nullptr) {
    m_protocol_placeholder = npos;
    m_protocol_segment = false;
    return false;
  }
  const size_t p = static_cast<size_t>(found - text);
  if (p == 0) {
    m_protocol_segment = false;
    return false;
  }
  // A "://" after a '?' or '/' belongs to the query or path of a URL that has
  // no scheme of its own.
  const char* q = std::strchr(text, '?');
  const char* slash = std::strchr(text, '/');
  if ((q && size_t(q - text) < p) || (slash && size_t(slash - text) < p)) {
    m_unescapedUrl.insert(0, "http://");
    m_protocol_placeholder = 4;
    m_schemePrefixed = true;
  } else {
    m_protocol_placeholder = p;
  }
  return true;
}

// Takes [start, end) of the unescaped text apart: user information, then port, then password; the
// rest is the host. User information must go first, or its ':' would be taken for the port's.
// "u:p@h:81" gives user "u", password "p", host "h" and port 81.
void KxUrl::parseHostPart(size_t start, size_t end) {
  // Worked on in place; every early return leaves it empty, as reset() did.
  std::string& host = m_hostname;
  host.assign(m_unescapedUrl, start, end - start);
  if (host.empty()) return;

  const size_t at = host.find('@');
  m_userinfo_placeholder = at;
  // An '@' with nothing before it is dropped without setting m_userinfo_segment, so a rebuilt URL
  // has no '@' either.
  if (at == 0) {
    host.erase(0, 1);
  } else if (at != npos) {
    m_userinfo.assign(host, 0, at);
    m_userinfo_segment = true;
    host.erase(0, at + 1);
  }

  // Colons inside an IPv6 literal must not start a port. "[::1]" ends with its bracket and has
  // none; in "[::1]:81" the search begins after the bracket and finds the colon at 5.
  const size_t bracket = host.find(']');
  if (bracket != npos && bracket == host.size() - 1) {
    m_port_placeholder = npos;
    m_port_segment = false;
  } else {
    const size_t colon = host.find(':', bracket == npos ? 0 : bracket + 1);
    // Counted from behind the '@', not from the start of the URL; setHostname adds it to the
    // host's start for that reason.
    m_port_placeholder = colon;
    m_port_segment = colon != npos;
    if (m_port_segment) {
      m_portString.assign(host, colon + 1, npos);
      host.resize(colon);
    }
  }

  if (m_userinfo_segment) {
    const size_t c = m_userinfo.find(':');
    m_password_placeholder = c;
    if (c != npos) {
      m_password_segment = true;
      m_password.assign(m_userinfo, c + 1, npos);
      m_userinfo.resize(c);
    }
  }

  // An empty port, as in "a:", leaves m_port at -1, while port text without a leading number gives
  // 0.
  if (m_port_segment && !m_portString.empty()) {
    TrimTrailingNonAlnum(m_portString, false);
    m_port = static_cast<int32_t>(std::strtol(m_portString.c_str(), nullptr, 10));
  }

  if (host.empty()) return;
  // The trim stops at a closing bracket, which marks an IPv6 literal: "[::1]" is then stored as
  // "::1". Without a matching '[' the flag is taken back and the ']' stays.
  m_ipv6_hostname = TrimTrailingNonAlnum(host, true);
  if (m_ipv6_hostname) {
    const size_t open = host.find('[');
    if (open == npos) {
      m_ipv6_hostname = false;
    } else {
      host.resize(host.size() - 1);
      host.erase(0, open + 1);
    }
  }
  LowerInPlace(host);
}

// Drops empty and "." segments and lets ".." remove the segment before it, up to the '?'; the
// query is kept byte for byte. "a/./b/../c//d?x/../y" becomes "a/c/d?x/../y". The write position w
// never passes the segment being read, which is what makes working in one buffer possible.
void KxUrl::cleanFilename() {
  // Compacted in place (the result is never longer than the text read so
  // far): no copy of the path or its segments per request.
  std::string& f = m_filename;
  const size_t q = f.find('?');
  const size_t end = q == npos ? f.size() : q;
  // Read now, because compaction may overwrite this byte.
  const bool endsWithSlash = end > 0 && f[end - 1] == '/';
  size_t w = 0;  // the kept segments, '/'-joined, are f[0, w)
  size_t pos = 0;
  while (pos <= end) {
    size_t next = f.find('/', pos);
    if (next == npos || next > end) next = end;
    const size_t len = next - pos;
    const size_t start = pos;
    pos = next + 1;
    if (len == 0 || (len == 1 && f[start] == '.')) continue;
    if (len == 2 && f[start] == '.' && f[start + 1] == '.' && w > 0) {
      const size_t slash = f.rfind('/', w - 1);
      const size_t lastStart = slash == npos ? 0 : slash + 1;
      // A ".." with nothing left to remove is kept, and a later ".." must not cancel it: "../../x"
      // stays as it is, where without this test it would shrink to "x".
      if (w - lastStart != 2 || f.compare(lastStart, 2, "..") != 0) {
        w = slash == npos ? 0 : slash;
        continue;
      }
    }
    if (w > 0) f[w++] = '/';
    std::memmove(&f[w], &f[start], len);
    w += len;
  }
  // If no segment is left, as for "a/../", no slash is added and the path is empty.
  if (endsWithSlash && w > 0) f[w++] = '/';
  if (q != npos) {
    // Source and target can overlap, which memmove allows and memcpy does not.
    std::memmove(&f[w], &f[q], f.size() - q);
    w += f.size() - q;
  }
  f.resize(w);
}

// Cuts a remaining '#' and the query first, so a dot in the query does not count:
// "index.HTML?x=1.gif" gives "html".
void KxUrl::deriveExtension() {
  m_extension.clear();
  if (m_filename.empty()) return;
  std::string_view name = m_filename;
  const size_t hash = name.rfind('#');
  if (hash != npos) name = name.substr(0, hash);
  const size_t q = name.find('?');
  if (q != npos) name = name.substr(0, q);
  const size_t dot = name.rfind('.');
  if (dot == npos || dot + 1 >= name.size()) return;
  const std::string_view ext = name.substr(dot + 1);
  // The last dot was in a directory name, as in "v1.2/readme", so the file has no extension.
  if (ext.find('/') != npos) return;
  m_extension.assign(ext);
  LowerInPlace(m_extension);
}

// Any address other than the any address also keeps later reads from looking the host up.
void KxUrl::setIpAddress(uint32_t addr) { m_ipAddress = KxInetAddress(addr, 0); }

void KxUrl::setIpAddress(const KxInetAddress& addr) { m_ipAddress = addr; }

namespace {

// The schemes the class knows, compared exactly (parsing lower-cases them).
const struct {
  const char* scheme;
  KxUrl::ServiceType type;
  KxUrl::DefaultPort port;
} kSchemes[] = {
    {"http", KxUrl::KX_SERVICE_HTTP, KxUrl::KX_PORT_HTTP},
    {"https", KxUrl::KX_SERVICE_HTTPS, KxUrl::KX_PORT_HTTPS},
    {"ftp", KxUrl::KX_SERVICE_FTP, KxUrl::KX_PORT_FTP},
    {"gopher", KxUrl::KX_SERVICE_GOPHER, KxUrl::KX_PORT_GOPHER},
    {"realaudio", KxUrl::KX_SERVICE_RA, KxUrl::KX_PORT_RA},
    {"news", KxUrl::KX_SERVICE_NNTP, KxUrl::KX_PORT_NNTP},
    {"irc", KxUrl::KX_SERVICE_IRC, KxUrl::KX_PORT_IRC},
    {"telnet", KxUrl::KX_SERVICE_TELNET, KxUrl::KX_PORT_TELNET},
};

}  // namespace

KxUrl::ServiceType KxUrl::getServiceType() const {
  for (const auto& s : kSchemes)
    if (m_protocol == s.scheme) return s.type;
  return KX_SERVICE_OTHER;
}

KxUrl::DefaultPort KxUrl::getDefaultPort(unsigned short serviceType) {
  // Matches whole values, not bits: the mask FTP|HTTP (3) gives KX_PORT_UNKNOWN.
  switch (serviceType) {
    case KX_SERVICE_FTP: return KX_PORT_FTP;
    case KX_SERVICE_HTTP: return KX_PORT_HTTP;
    case KX_SERVICE_GOPHER: return KX_PORT_GOPHER;
    case KX_SERVICE_IRC: return KX_PORT_IRC;
    case KX_SERVICE_NNTP: return KX_PORT_NNTP;
    case KX_SERVICE_TELNET: return KX_PORT_TELNET;
    case KX_SERVICE_RA: return KX_PORT_RA;
    case KX_SERVICE_HTTPS: return KX_PORT_HTTPS;
    default: return KX_PORT_UNKNOWN;
  }
}

KxUrl::DefaultPort KxUrl::getDefaultPort(const std::string& scheme) {
  for (const auto& s : kSchemes)
    if (scheme == s.scheme) return s.port;
  return KX_PORT_UNKNOWN;
}

void KxUrl::normalizeHostname() {
  if (m_hostname.empty()) return;
  KxInetAddress numeric;
  if (!KxInetAddress::CheckForNumeric(m_hostname, numeric)) return;
  // Stored before the comparison, so a host already in canonical form gets its address too and
  // needs no DNS lookup.
  m_ipAddress = numeric;
  std::string canonical = numeric.ToString();
  if (canonical == m_hostname) return;
  m_hostname = std::move(canonical);

  // Built from the parsed parts, so the new text carries the lower-case scheme and the cleaned
  // file name. m_escapedUrl keeps the text as passed.
  std::string url = m_protocol + "://";
  if (m_userinfo_segment) {
    url += m_userinfo;
    if (m_password_segment) url += ":" + m_password;
    url += "@";
  }
  // Parsing removed the brackets; without them the colons of an IPv6 address would read as a port
  // separator.
  url += numeric.IsV4() ? m_hostname : "[" + m_hostname + "]";
  if (m_port != -1) url += ":" + m_portString;
  if (!m_filename.empty()) {
    url += "/" + m_filename;
    if (!m_anchor.empty()) url += "#" + m_anchor;
  }
  m_unescapedUrl = std::move(url);
}

void KxUrl::checkResolveHostname(bool ipv4Only) const {
  // An address already held is kept whatever its family, so ipv4Only matters just for the call
  // that resolves. A failed lookup leaves the any address, and the next read asks the cache again.
  if (!s_enableDnsLookup.load(std::memory_order_relaxed) || !m_ipAddress.IsAnyAddress()) return;
  try {
    m_ipAddress = KxDnsCache::Itself().GetOneIP(m_hostname, ipv4Only);
  } catch (const std::exception&) {
    // Unresolved: the address stays the any address.
  }
}

void KxUrl::getIpAddress(KxInetAddress& out) const {
  checkResolveHostname(false);
  out = m_ipAddress;
}

void KxUrl::getIpAddress(unsigned int& out) const {
  checkResolveHostname(true);
  // The check is needed even after an IPv4-only resolve, since an IPv6 address may have been set
  // earlier.
  if (m_ipAddress.IsV4()) out = m_ipAddress.GetIpAddress(false);
}

uint32_t KxUrl::getIpAddress() const {
  checkResolveHostname(true);
  return m_ipAddress.GetIpAddress(false);
}

// A numeric host takes precedence over the held address, which serves for an empty host or as the
// stored result of a lookup. Clearing `out` first makes "" the answer on each path that finds no
// IPv4 address.
std::string& KxUrl::getIPv4Address(std::string& out) const {
  out.clear();
  KxInetAddress addr;
  if (m_hostname.empty()) {
    addr = m_ipAddress;
  } else if (KxInetAddress::CheckForNumeric(m_hostname, addr)) {
    // the host's own address
  } else {
    if (m_ipAddress.IsAnyAddress()) {
      try {
        m_ipAddress = KxDnsCache::Itself().GetOneIP(m_hostname, false);
      } catch (const std::exception&) {
      }
    }
    addr = m_ipAddress;
  }
  if (addr.IsV4()) {
    KxNetwork::InetNtoa(addr, out);
  } else if (addr.IsV6Mapped()) {
    KxInetAddress v4;
    addr.GetV4Address(v4);
    // The held address is replaced by its plain IPv4 form, so later reads see IPv4 directly. This
    // happens for a numeric host as well.
    m_ipAddress = v4;
    KxNetwork::InetNtoa(v4, out);
  }
  return out;
}

void KxUrl::enableDnsLookup(bool on) { s_enableDnsLookup = on; }

std::string& KxUrl::escapeString(const std::string& in, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + 3 * in.size());
  for (const char c : in) {
    if (IsAsciiAlnum(c)) {
      out += c;
    } else {
      // A negative char would index outside the hex table; as unsigned, both halves lie in 0 to
      // 15.
      const unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::string& KxUrl::unescapeString(const std::string& in, std::string& out) {
  out.reserve(out.size() + in.size());
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    // Both digits must be present, so a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < n && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      // Steps over the digits without looking at the decoded byte again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void KxUrl::setHostname(const std::string& name) {
  if (!m_hostname_segment) {
    setUrl(m_escapedUrl);  // no host to replace
    return;
  }
  // The host's span in the unescaped text.
  const size_t len = std::strlen(m_unescapedUrl.c_str());
  const size_t partStart = m_protocol_placeholder + 3;
  const size_t partEnd = m_hostname_placeholder == npos ? len : m_hostname_placeholder;
  size_t hostStart = partStart;
  // For an empty host part the placeholder is still 0 from reset(); the length test keeps that
  // from passing for an '@'.
  if (m_userinfo_placeholder != npos && m_userinfo_placeholder < partEnd - partStart)
    hostStart += m_userinfo_placeholder + 1;
  size_t hostEnd = partEnd;
  if (m_port_segment && m_port_placeholder != npos) hostEnd = hostStart + m_port_placeholder;

  // Positions hold in the text as passed only where it reads the same up to
  // the host's end (no escapes there, and no scheme added in front). Else the
  // decoded text is used, its '%' and '+' protected from a second decoding.
  const size_t shift = m_schemePrefixed ? 7 : 0;
  std::string url;
  if (m_escapedUrl.size() >= hostEnd - shift &&
      m_unescapedUrl.compare(shift, hostEnd - shift, m_escapedUrl, 0, hostEnd - shift) == 0) {
    url = m_escapedUrl;
    url.replace(hostStart - shift, hostEnd - hostStart, name);
  } else {
    std::string decoded = m_unescapedUrl;
    decoded.replace(hostStart, hostEnd - hostStart, name);
    for (const char c : decoded) {
      if (c == '%') {
        url += "%25";
      } else if (c == '+') {
        url += "%2B";
      } else {
        url += c;
      }
    }
  }
  // The full parse also discards the old host's address, so the next resolving read looks up the
  // new one.
  setUrl(url);
}
