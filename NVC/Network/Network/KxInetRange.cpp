#include "KxInetRange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <ostream>

KxInetRange::KxInvalidRange::~KxInvalidRange() = default;

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// One bound: numeric text, optional port, or a host name resolved to IPv4.
// A bound is an address alone: "a:port" would order by its port and leave
// the address itself outside the range.
// With `numericOnly`, text that is not a numeric IPv4 or IPv6 address (in
// brackets or not) is refused before anything could resolve it.
KxInetAddress ParseBound(const std::string& text, bool numericOnly) {
  KxInetAddress address;
  if (numericOnly) {
    if (!KxInetRange::NumericAddress(text, address))
      throw KxInetRange::KxInvalidRange("'" + text + "' is not a numeric address");
    return address;
  }
  address = KxInetAddress(text, 0, false);
  if (address.GetPort() != 0) throw KxInetRange::KxInvalidRange("'" + text + "' is not an address without a port");
  return address;
}

}  // namespace

bool KxInetRange::NumericAddress(const std::string& text, KxInetAddress& out) {
  // The checks below read C strings: with a NUL inside they would pass the
  // part before it and hand the whole text on to be resolved.
  if (text.find('\0') != std::string::npos) return false;
  // inet_aton stops at white space and ignores what follows, which the
  // resolving entry reads as part of the address ("180\f81]:[::1]" is ::1
  // there): only white space may follow it.
  static constexpr char kSpace[] = " \t\n\v\f\r";
  const size_t space = text.find_first_of(kSpace);
  if (space != std::string::npos && text.find_first_not_of(kSpace, space) != std::string::npos) return false;
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4;
  in6_addr v6;
  if (inet_aton(bare.c_str(), &v4) != 0) {
    out = KxInetAddress(ntohl(v4.s_addr), 0);
    return true;
  }
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
  out = KxInetAddress(bare, 0, false);  // IPv6 text: parsed, never resolved
  return true;
}

KxInetRange::KxInetRange() : m_start(std::string("0.0.0.0")), m_end(m_start) {}

KxInetRange::KxInetRange(const KxInetAddress& start, const KxInetAddress& end) : m_start(start), m_end(end) {
  RangeSanityCheck();
}

KxInetRange::KxInetRange(const std::string& ipRange) : KxInetRange() { Check(ipRange); }

KxInetRange KxInetRange::FromNumericText(const std::string& ipRange) {
  KxInetRange range;
  range.CheckNumeric(ipRange);
  return range;
}

void KxInetRange::Check(const std::string& ipRange) { Check(ipRange, false); }

void KxInetRange::CheckNumeric(const std::string& ipRange) { Check(ipRange, true); }

void KxInetRange::Check(const std::string& ipRange, bool numericOnly) {
  if (ipRange.size() < 2) throw KxInvalidRange("'" + ipRange + "' is not a valid range");
  std::string startText, endText;
  bool hasMask = false;
  SplitIps(ipRange, startText, endText, hasMask);
  // Built aside: a failure leaves the current bounds in place.
  const KxInetAddress start = ParseBound(startText, numericOnly);
  if (hasMask) endText = GetNetMaskRange(start, endText);
  const KxInetAddress end = ParseBound(endText, numericOnly);
  SanityCheck(start, end);
  m_start = start;
  m_end = end;
}

void KxInetRange::SplitIps(const std::string& ip, std::string& startRange, std::string& endRange, bool& hasMask) {
  hasMask = false;
  const size_t slash = ip.find('/');
  const size_t dash = ip.find('-');
  if (slash == std::string::npos && dash == std::string::npos) {
    startRange = ip;
    endRange = ip;
  } else {
    if (slash != std::string::npos) {
      startRange = ip.substr(0, slash);
      endRange = ip.substr(slash + 1);
      hasMask = true;
    }
    if (dash != std::string::npos) {
      // With a '/' as well, hasMask stays set and the end text fails as a prefix.
      startRange = ip.substr(0, dash);
      endRange = ip.substr(dash + 1);
    }
  }
  startRange = Trim(startRange);
  endRange = Trim(endRange);
}

uint32_t KxInetRange::GenerateMask(uint32_t numBits) {
  if (numBits >= 32) return 0xffffffffu;
  return (uint32_t(1) << numBits) - 1;
}

std::string KxInetRange::GetNetMaskRange(const KxInetAddress& startRange, const std::string& mask) {
  const unsigned prefix = boost::lexical_cast<unsigned int>(mask);
  if (startRange.IsV4()) {
    if (prefix > 32)
      throw KxInvalidRange("Netmask " + std::to_string(prefix) + " is bigger than address size (ipv4)");
    const uint32_t end = startRange.GetIpAddress(false) | GenerateMask(32 - prefix);
    return KxInetAddress(end, 0).ToString();
  }
  if (prefix > 128)
    throw KxInvalidRange("Netmask " + std::to_string(prefix) + " is bigger than address size (ipv6)");
  const uint32_t hostBits = 128 - prefix;
  uint32_t words[4] = {0, 0, 0, 0};
  startRange.GetIpAddress(words, 4, false);
  for (uint32_t i = 0; i < hostBits; i += 32) words[3 - i / 32] |= GenerateMask(std::min<uint32_t>(32, hostBits - i));
  return KxInetAddress(words, 4, 0, false, false).ToString();
}

void KxInetRange::RangeSanityCheck() { SanityCheck(m_start, m_end); }

void KxInetRange::SanityCheck(const KxInetAddress& start, const KxInetAddress& end) {
  if (start.IsV4()) {
    // An IPv6 end throws the 32-bit conversion error here.
    (void)end.GetIpAddress(false);
  } else if (end.IsV4()) {
    // Mixed families are rejected: an IPv4 end has no place in an IPv6 range.
    throw KxInvalidRange("Start and end of range are of different address families");
  }
  // The order that matching uses, so a range holds both of its bounds (a
  // bound carries no port).
  KxInetAddress first(start), last(end);
  first.SetPort(0);
  last.SetPort(0);
  if (last < first) throw KxInvalidRange("Start of range is larger than end of range");
}

std::ostream& operator<<(std::ostream& os, const KxInetRange& range) {
  return os << range.GetStart().ToString() << '-' << range.GetEnd().ToString();
}
