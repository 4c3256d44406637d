#include "KxInetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <vector>

#include "IntegerText.h"
#include "KxNetwork.h"
#include "KxNetworkException.h"
#include "KxResolver.h"
#include "MurmurHash3.h"

namespace {

constexpr uint32_t kHashSeed = 0xdeadbeef;
const uint32_t kLoopbackV4 = htonl(INADDR_LOOPBACK);  // 127.0.0.1, network order
const uint32_t kMappedMarker = htonl(0x0000ffff);     // bytes 00 00 ff ff

const char* SafeText(const char* s) { return s ? s : ""; }

// Digits up to the first non-digit; only the low 16 bits are kept.
uint16_t ParsePortText(const std::string& text, size_t pos) {
  // Larger numbers wrap: "70000" gives 4464. Without any digit the result is 0, which
  // SetFromString takes as no port given.
  uint16_t port = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    port = static_cast<uint16_t>(port * 10 + (text[pos] - '0'));
  return port;
}

// Classic IPv4 text (inet_addr rules); 255.255.255.255 counts as not numeric.
bool ParseClassicV4(const std::string& text, in_addr& out) {
  // inet_aton also accepts short forms, so "127.1" means 127.0.0.1. The excluded value is the one
  // inet_addr returns for an error.
  return inet_aton(text.c_str(), &out) != 0 && out.s_addr != INADDR_NONE;
}

}  // namespace

KxInetAddress::KxInetAddress() : m_family(AF_INET), m_port(0) { std::memset(&m_addr, 0, sizeof m_addr); }

KxInetAddress::KxInetAddress(uint32_t addr, uint16_t port) : KxInetAddress() {
  m_addr.v4.s_addr = htonl(addr);
  m_port = htons(port);
}

// The port must already be in network order here, as in sin_port, while the constructor above
// takes address and port in host order.
KxInetAddress::KxInetAddress(const in_addr& addr, uint16_t port) : KxInetAddress() {
  m_addr.v4 = addr;
  m_port = port;
}

KxInetAddress::KxInetAddress(const sockaddr_in* addr, int /*len*/) : KxInetAddress() { AssignInet4Addr(addr); }

KxInetAddress::KxInetAddress(uint32_t* addr, int len, uint16_t port, bool inNetworkOrder, bool demoteToV4)
    : KxInetAddress() {
  Set(port, addr, len, inNetworkOrder, demoteToV4);
}

KxInetAddress::KxInetAddress(const std::string& addr, uint16_t port, bool promoteToV6) : KxInetAddress() {
  SetFromString(addr, port, promoteToV6);
}

KxInetAddress::KxInetAddress(const char* addr, uint16_t port, bool promoteToV6) : KxInetAddress() {
  SetFromString(SafeText(addr), port, promoteToV6);
}

KxInetAddress::~KxInetAddress() = default;

KxInetAddress& KxInetAddress::operator=(const sockaddr_in* addr) {
  AssignInet4Addr(addr);
  return *this;
}

KxInetAddress& KxInetAddress::operator=(const char* addr) {
  SetFromString(SafeText(addr), 0, false);
  return *this;
}

KxInetAddress& KxInetAddress::operator=(std::string addr) {
  SetFromString(addr, 0, false);
  return *this;
}

// Reads the structure unchecked, so the pointer must not be null. Its port is in network order
// already and is copied as it is.
void KxInetAddress::AssignInet4Addr(const sockaddr_in* addr) {
  m_family = AF_INET;
  m_addr.v4 = addr->sin_addr;
  m_port = addr->sin_port;
}

KxInetAddress& KxInetAddress::Set(uint16_t port, uint32_t* addr, int len, bool inNetworkOrder, bool demoteToV4) {
  auto word = [&](int i) { return inNetworkOrder ? addr[i] : htonl(addr[i]); };
  std::memset(&m_addr, 0, sizeof m_addr);
  if (len < 4) {
    m_family = AF_INET;
    m_addr.v4.s_addr = word(0);
  } else if (demoteToV4 && addr[0] == 0 && addr[1] == 0 && word(2) == kMappedMarker) {
    m_family = AF_INET;
    m_addr.v4.s_addr = word(3);
  } else if (demoteToV4 && addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0) {
    m_family = AF_INET;
  } else {
    m_family = AF_INET6;
    for (int i = 0; i < 4; ++i) {
      uint32_t w = word(i);
      std::memcpy(m_addr.v6.s6_addr + 4 * i, &w, 4);
    }
  }
  m_port = inNetworkOrder ? port : htons(port);
  return *this;
}

KxInetAddress& KxInetAddress::SetNetworkOrder(uint16_t port, uint32_t* addr, int len, bool demoteToV4) {
  return Set(port, addr, len, true, demoteToV4);
}

KxInetAddress& KxInetAddress::Set(uint16_t port, uint32_t addr, bool inNetworkOrder) {
  return Set(port, &addr, 1, inNetworkOrder, false);
}

void KxInetAddress::SetPort(uint16_t port) { m_port = htons(port); }

uint16_t KxInetAddress::GetPort() const { return ntohs(m_port); }

void KxInetAddress::SetIpAddress(uint32_t addr) {
  m_family = AF_INET;
  std::memset(&m_addr, 0, sizeof m_addr);
  m_addr.v4.s_addr = htonl(addr);
}

void KxInetAddress::SetIpAddress(const char* addr) { SetFromString(SafeText(addr), GetPort(), false); }

void KxInetAddress::V6Form(uint8_t out[16]) const {
  if (m_family != AF_INET) {
    std::memcpy(out, m_addr.v6.s6_addr, 16);
    return;
  }
  std::memset(out, 0, 16);
  const uint32_t a = m_addr.v4.s_addr;
  if (a == 0) return;  // ::
  if (a == kLoopbackV4) {
    out[15] = 1;  // ::1
    return;
  }
  out[10] = out[11] = 0xff;
  std::memcpy(out + 12, &a, 4);
}

// Returns word `i` (0 to 3) in host order, so that prefixes can be tested with plain masks. It
// reads the IPv6 bytes and means nothing for an IPv4 address.
uint32_t KxInetAddress::Word(int i) const {
  uint32_t w;
  std::memcpy(&w, m_addr.v6.s6_addr + 4 * i, 4);
  return ntohl(w);
}

void KxInetAddress::PromoteToV6() {
  if (m_family != AF_INET) return;
  // Built in a buffer, because V6Form still reads the IPv4 value from m_addr. The family changes
  // only after the copy.
  uint8_t v6[16];
  V6Form(v6);
  std::memcpy(m_addr.v6.s6_addr, v6, 16);
  m_family = AF_INET6;
}

KxInetAddress& KxInetAddress::GetV6Address(KxInetAddress& addr) const {
  addr = *this;
  addr.PromoteToV6();
  return addr;
}

KxInetAddress& KxInetAddress::GetV4Address(KxInetAddress& addr) const {
  if (IsV4()) {
    addr = *this;
  } else if (IsV6Mapped()) {
    uint32_t a;
    // Read into a local before anything is written, so `addr` may be this same object.
    std::memcpy(&a, m_addr.v6.s6_addr + 12, 4);
    addr.m_family = AF_INET;
    addr.m_addr.v4.s_addr = a;
    addr.m_port = m_port;
  } else {
    throw KxNetworkException("Can not convert IPv6 address to IPv4 address: " + ToString());
  }
  return addr;
}

uint32_t KxInetAddress::GetIpAddress(bool inNetworkOrder) const {
  if (!IsV4()) throw KxNetworkException("Can not convert IPv6 address to unsigned int for address: " + ToString());
  return inNetworkOrder ? m_addr.v4.s_addr : ntohl(m_addr.v4.s_addr);
}

// An IPv4 address writes l[0] alone and does not look at `len`; an IPv6 address writes four words
// and throws when `len` is smaller.
void KxInetAddress::GetIpAddress(uint32_t* l, uint16_t len, bool inNetworkOrder) const {
  if (IsV4()) {
    l[0] = inNetworkOrder ? m_addr.v4.s_addr : ntohl(m_addr.v4.s_addr);
    return;
  }
  if (len < 4) throw KxNetworkException("GetIpAddress invalid array length for address: " + ToString());
  for (int i = 0; i < 4; ++i) l[i] = inNetworkOrder ? htonl(Word(i)) : Word(i);
}

sockaddr_in& KxInetAddress::GetAddr(sockaddr_in& si) const {
  if (!IsV4()) throw KxNetworkException("Can not convert IPv6 address to sockaddr_in for address: " + ToString());
  si.sin_family = AF_INET;
  si.sin_addr = m_addr.v4;
  si.sin_port = m_port;
  return si;
}

size_t KxInetAddress::GetSize() const { return IsV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

bool KxInetAddress::IsV6Mapped() const {
  if (m_family != AF_INET6) return false;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(m_addr.v6.s6_addr, prefix, 12) == 0;
}

bool KxInetAddress::IsLoopback() const {
  if (IsV4()) return m_addr.v4.s_addr == kLoopbackV4;
  return Word(0) == 0 && Word(1) == 0 && Word(2) == 0 && Word(3) == 1;
}

bool KxInetAddress::IsLinkLocal() const {
  // Loopback addresses count as link-local here, so callers that need the two apart must ask
  // IsLoopback first.
  if (IsLoopback()) return true;
  if (IsV4()) return (ntohl(m_addr.v4.s_addr) & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
  return (Word(0) & 0xffc00000u) == 0xfe800000u;                            // fe80::/10
}

bool KxInetAddress::IsMulticast() const {
  if (IsV4()) return (ntohl(m_addr.v4.s_addr) & 0xf0000000u) == 0xe0000000u;
  return (Word(0) >> 24) == 0xff;
}

bool KxInetAddress::IsAnycast() const {
  // The low 64 bits of :: are zero too, so it would pass below as a subnet-router address if it
  // were not ruled out here. 2001:db8:: does pass.
  if (IsV4() || IsAnyAddress()) return false;
  const uint32_t w2 = Word(2), w3 = Word(3);
  // Subnet-router anycast, or the RFC 2526 reserved subnet anycast range.
  return (w2 == 0 && w3 == 0) || (w2 == 0xffffffffu && w3 >= 0xffffff80u);
}

bool KxInetAddress::IsAnyAddress() const {
  if (IsV4()) return m_addr.v4.s_addr == 0;
  return Word(0) == 0 && Word(1) == 0 && Word(2) == 0 && Word(3) == 0;
}

bool KxInetAddress::IsPrivate() const {
  if (IsV4()) {
    const uint32_t h = ntohl(m_addr.v4.s_addr);
    return (h >> 24) == 10 || (h & 0xfff00000u) == 0xac100000u || (h & 0xffff0000u) == 0xc0a80000u;
  }
  // fc00::/7, the unique local addresses.
  return (Word(0) & 0xfe000000u) == 0xfc000000u;
}

bool KxInetAddress::operator==(const KxInetAddress& o) const {
  if (m_port != o.m_port) return false;
  return EqualNoPort(*this, o);
}

bool KxInetAddress::EqualNoPort(const KxInetAddress& a, const KxInetAddress& b) {
  if (a.IsV4() && b.IsV4()) return a.m_addr.v4.s_addr == b.m_addr.v4.s_addr;
  uint8_t x[16], y[16];
  a.V6Form(x);
  b.V6Form(y);
  return std::memcmp(x, y, 16) == 0;
}

namespace {

uint32_t HostWord(const uint8_t* bytes, int i) {
  uint32_t w;
  std::memcpy(&w, bytes + 4 * i, 4);
  return ntohl(w);
}

// The one address order, shared with address ranges: 16 bytes of place,
// then a tie byte. Every IPv4 address sits at its mapped place (so IPv4
// keeps numeric order); :: and ::1 move to the places of 0.0.0.0 and
// 127.0.0.1, which they equal; the literal ::ffff:0.0.0.0 and
// ::ffff:127.0.0.1 equal neither and take the tie byte. A strict weak order
// consistent with operator==.
void OrderKey(const KxInetAddress& a, uint8_t out[17]) {
  out[16] = 0;
  const uint8_t* raw = static_cast<const uint8_t*>(a.GetRawAddress());
  if (a.IsV4()) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, raw, 4);
    return;
  }
  std::memcpy(out, raw, 16);
  // The addresses that need a new place or the tie byte all start with eight zero bytes, so any
  // other one is done.
  if (HostWord(raw, 0) != 0 || HostWord(raw, 1) != 0) return;
  const uint32_t w2 = HostWord(raw, 2), w3 = HostWord(raw, 3);
  if (w2 == 0 && (w3 == 0 || w3 == 1)) {
    out[10] = out[11] = 0xff;
    const uint32_t v4 = w3 == 0 ? 0 : kLoopbackV4;
    std::memcpy(out + 12, &v4, 4);
  } else if (w2 == 0x0000ffff && (w3 == 0 || w3 == INADDR_LOOPBACK)) {
    out[16] = 1;
  }
}

int CompareNoPort(const KxInetAddress& a, const KxInetAddress& b) {
  // Host-order numbers sort just as the key bytes would, so two IPv4 addresses need no keys.
  if (a.IsV4() && b.IsV4()) {
    const uint32_t x = a.GetIpAddress(false), y = b.GetIpAddress(false);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  uint8_t x[17], y[17];
  OrderKey(a, x);
  OrderKey(b, y);
  return std::memcmp(x, y, 17);
}

}  // namespace

bool KxInetAddress::operator<(const KxInetAddress& o) const {
  const int c = CompareNoPort(*this, o);
  if (c != 0) return c < 0;
  // The port decides only between equal addresses. It is converted first, because on a
  // little-endian machine the stored form of 256 reads as 1 and would sort before 80.
  return ntohs(m_port) < ntohs(o.m_port);
}

bool KxInetAddress::IsInRange(const KxInetAddress& begin, const KxInetAddress& end) const {
  return *this >= begin && *this <= end;
}

bool KxInetAddress::IsInRange(const KxInetAddress& addr, const KxInetAddress& begin, const KxInetAddress& end) {
  return addr.IsInRange(begin, end);
}

// The port is left out, so addresses that differ only in it share a hash and are told apart by
// operator==.
uint32_t KxInetAddress::Hash() const {
  uint32_t h;
  if (IsV4()) {
    MurmurHash3_x86_32(&m_addr.v4.s_addr, 4, kHashSeed, &h);
    return h;
  }
  // An IPv6 address equal to an IPv4 one hashes as that IPv4 address, so
  // hash and equality agree.
  uint32_t w[4];
  std::memcpy(w, m_addr.v6.s6_addr, 16);
  if (w[0] == 0 && w[1] == 0 && (w[2] == kMappedMarker || (w[2] == 0 && (w[3] == 0 || w[3] == htonl(1))))) {
    const uint32_t v4 = w[2] == kMappedMarker ? w[3] : (w[3] == 0 ? 0 : kLoopbackV4);
    MurmurHash3_x86_32(&v4, 4, kHashSeed, &h);
  } else {
    MurmurHash3_x86_32(m_addr.v6.s6_addr, 16, kHashSeed, &h);
  }
  return h;
}

std::string& KxInetAddress::ToString(std::string& str) const {
  const uint16_t port = GetPort();
  // Straight into `str`, without temporaries: an IPv4 text never fails and,
  // with its port, fits a string that has held one before.
  if (IsV4()) {
    KxNetwork::InetNtoa(*this, str);
  } else {
    std::string text;
    KxNetwork::InetNtoa(*this, text);
    if (port == 0) {
      str = text;
      return str;
    }
    // clear and push_back, not assign("["): GCC 12 warns falsely (-Wrestrict) on that at -O2.
    str.clear();
    str.push_back('[');
    str += text;
    str += ']';
  }
  if (port != 0) {
    str += ':';
    kstr::AppendDecimal(str, port);
  }
  return str;
}

std::string KxInetAddress::ToString() const {
  std::string s;
  return ToString(s);
}

std::ostream& operator<<(std::ostream& os, const KxInetAddress& addr) { return os << addr.ToString(); }

std::istream& operator>>(std::istream& is, KxInetAddress& addr) {
  std::string word;
  // The assignment runs SetFromString, so a word that is a host name asks the resolver and can
  // throw. When no word can be read, `addr` is left alone.
  if (is >> word) addr = word;
  return is;
}

// Splits "host:80" and "[::1]:80"; text without a port gives port 0. Returns false when the
// closing bracket is missing, when a later colon does not directly follow it, or when nothing
// follows the colon. The outputs are reset first and may hold a part of the text after a failure.
bool KxInetAddress::SeparateAddrStringAndPort(const std::string& text, std::string& addr, uint16_t& port) {
  port = 0;
  addr.clear();
  const size_t lb = text.find('[');
  if (lb != std::string::npos) {
    const size_t rb = text.find(']', lb + 1);
    if (rb == std::string::npos) return false;
    addr = text.substr(lb + 1, rb - lb - 1);
    const size_t lc = text.rfind(':');
    // In "[::1]" the last colon lies inside the brackets, so there is no port.
    if (lc == std::string::npos || lc < rb) return true;
    if (lc != rb + 1 || lc == text.size() - 1) return false;
    port = ParsePortText(text, lc + 1);
    return true;
  }
  const size_t first = text.find(':');
  if (first == std::string::npos || text.find(':', first + 1) != std::string::npos) {
    addr = text;  // no port, or an unbracketed IPv6 address
    return true;
  }
  if (first == text.size() - 1) return false;
  addr = text.substr(0, first);
  port = ParsePortText(text, first + 1);
  return true;
}

void KxInetAddress::SetFromString(const std::string& addrstr, uint16_t port, bool promoteToV6) {
  // Built aside, so a failed resolution leaves this address as it was.
  KxInetAddress result;
  std::string text;
  uint16_t textPort = 0;
  if (SeparateAddrStringAndPort(addrstr, text, textPort)) {
    in_addr v4;
    in6_addr v6;
    if (ParseClassicV4(text, v4)) {
      result.m_addr.v4 = v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      result.m_family = AF_INET6;
      result.m_addr.v6 = v6;
    } else {
      // The flag is passed on inverted as v4Only: a plain request accepts IPv4 results only, one
      // to be promoted accepts both families.
      GetOneAddress(text, result, !promoteToV6);
    }
    result.SetPort(textPort != 0 ? textPort : port);
  } else {
    // Text that could not be split is tried whole as a name; a failed lookup throws.
    GetOneAddress(addrstr, result, !promoteToV6);
    result.SetPort(port);
  }
  if (promoteToV6) result.PromoteToV6();
  *this = result;
}

bool KxInetAddress::CheckForNumeric(const std::string& name, KxInetAddress& ipAddress) {
  in_addr v4;
  if (ParseClassicV4(name, v4)) {
    ipAddress = KxInetAddress(ntohl(v4.s_addr), 0);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&words[i], v6.s6_addr + 4 * i, 4);
    words[i] = ntohl(words[i]);
  }
  ipAddress.Set(0, words, 4, false, true);
  return true;
}

// `addrCount` works in both directions. Zero on entry asks for a new array, which the caller then
// owns and frees with delete[]; another value is the room in the caller's array, and results
// beyond it are dropped: room for 2 with 5 found returns 2. When nothing is found the count
// becomes 0 and `addrs` is not touched.
void KxInetAddress::GetHostByName(const std::string& name, KxInetAddress*& addrs, int& addrCount, bool v4Only) {
  const std::vector<KxInetAddress> found = KxResolver::Current().Resolve(name, v4Only);
  if (found.empty()) {
    addrCount = 0;
    return;
  }
  int room = addrCount;
  if (addrCount == 0) {
    room = static_cast<int>(found.size());
    addrs = new KxInetAddress[room];
  }
  int filled = 0;
  for (const KxInetAddress& address : found) {
    if (filled == room) break;
    addrs[filled++] = address;
  }
  addrCount = filled;
}

void KxInetAddress::GetAllAddresses(const std::string& name, KxInetAddress*& addrs, int& addrCount, bool v4Only) {
  KxInetAddress numeric;
  if (!CheckForNumeric(name, numeric)) {
    GetHostByName(name, addrs, addrCount, v4Only);
    return;
  }
  // An IPv6 number cannot satisfy an IPv4-only request; it is reported as no result, before
  // anything is allocated.
  if (v4Only && !numeric.IsV4()) {
    addrCount = 0;
    return;
  }
  // A caller's array is filled; one is allocated only when none was given.
  if (addrCount <= 0) addrs = new KxInetAddress[1];
  addrs[0] = numeric;
  addrCount = 1;
}

KxInetAddress& KxInetAddress::HostnameToIP(const std::string& hostname, KxInetAddress& addr, bool v4Only) {
  // Lends `addr` as an array with room for one, so the first result lands in it directly and
  // nothing is allocated.
  KxInetAddress* one = &addr;
  int count = 1;
  GetHostByName(hostname, one, count, v4Only);
  if (count == 0) throw KxNetworkException("Can not resolve hostname: " + hostname);
  addr.SetPort(0);
  return addr;
}

KxInetAddress& KxInetAddress::GetOneAddress(const std::string& name, KxInetAddress& addr, bool v4Only) {
  if (!CheckForNumeric(name, addr)) return HostnameToIP(name, addr, v4Only);
  // `addr` already holds the IPv6 value when this throws. SetFromString is not harmed by that,
  // because it passes a local object.
  if (v4Only && !addr.IsV4()) throw KxNetworkException("Requested IPv4 but name is IPv6: " + name);
  return addr;
}

std::string& KxInetAddress::GetHostByAddr(const KxInetAddress& addr, std::string& name) {
  name.clear();
  std::string error;
  if (!KxResolver::Current().ReverseResolve(addr, name, error)) {
    // Cleared again, so text from a failed lookup does not reach the caller.
    name.clear();
    throw KxNetworkException("Can not resolve address: " + addr.ToString() + " into a hostname; error: " + error);
  }
  return name;
}

// Numeric text is looked up in reverse, which throws when there is no name. Anything else is
// returned as given, without a check that it resolves.
void KxInetAddress::GetHostname(const std::string& hostId, std::string& hostname) {
  KxInetAddress numeric;
  if (CheckForNumeric(hostId, numeric)) {
    GetHostByAddr(numeric, hostname);
  } else {
    hostname = hostId;
  }
}

std::string KxInetAddress::GetHostname() {
  char buffer[100];
  if (gethostname(buffer, sizeof buffer) != 0) return std::string();
  // gethostname may leave a name that it had to cut without a terminator.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// The lookup happens once per process and the result is kept, so only the first call's `v4Only`
// has an effect.
const KxInetAddress& KxInetAddress::MyAddress(bool v4Only) {
  static KxInetAddress mine;
  static std::once_flag once;
  // Concurrent first callers wait here until the address is filled in. The lambda catches the
  // lookup failure because call_once would run again after an exception; so a failure is kept as
  // well.
  std::call_once(once, [v4Only] {
    const std::string name = GetHostname();
    if (name.empty()) return;
    try {
      GetOneAddress(name, mine, v4Only);
    } catch (const KxNetworkException&) {
      // Keeps 0.0.0.0: this host's name does not resolve.
    }
  });
  return mine;
}
