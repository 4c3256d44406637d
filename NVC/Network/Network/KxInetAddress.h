#ifndef KXINETADDRESS_H
#define KXINETADDRESS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// An IPv4 or IPv6 address with a port: a plain value, one thread at a time.
//
// Equality treats an IPv4 address as its IPv6 form (0.0.0.0 as ::,
// 127.0.0.1 as ::1, any other a.b.c.d as ::ffff:a.b.c.d). `operator<` orders
// IPv4 addresses numerically at their mapped places ::ffff:a.b.c.d, puts ::
// and ::1 at the places of 0.0.0.0 and 127.0.0.1 (which they equal) and other
// IPv6 addresses by their bytes, then the port: one strict weak order for both
// families, consistent with `operator==`, safe as an ordered-map key, and the
// order address ranges are checked and matched in. `Hash` ignores the port and
// agrees with `EqualNoPort`/`operator==`.
//
// Failures throw KxNetworkException (with errno at the throw). Text parsing
// may resolve host names through the system resolver and then blocks.
class KxInetAddress {
 public:
  union InetAddress {
    in6_addr v6;
    in_addr v4;
  };

  KxInetAddress();  // IPv4 0.0.0.0, port 0
  // IPv4 from host-order address and port.
  KxInetAddress(uint32_t addr, uint16_t port);
  // IPv4; address as stored in `addr`, `port` already in network order.
  KxInetAddress(const in_addr& addr, uint16_t port);
  // IPv4 address and port copied as stored; `len` and the family are not read.
  KxInetAddress(const sockaddr_in* addr, int len);
  // See Set().
  KxInetAddress(uint32_t* addr, int len, uint16_t port, bool inNetworkOrder, bool demoteToV4);
  // Parse "addr", "addr:port", "[v6]:port" or a host name. A port in the text
  // wins over `port`. Host names resolve to IPv4 only unless `promoteToV6`,
  // which also turns an IPv4 result into its IPv6 form. Throws on failure.
  KxInetAddress(const std::string& addr, uint16_t port = 0, bool promoteToV6 = false);
  KxInetAddress(const char* addr, uint16_t port, bool promoteToV6);
  KxInetAddress(const KxInetAddress&) = default;
  KxInetAddress& operator=(const KxInetAddress&) = default;
  virtual ~KxInetAddress();

  KxInetAddress& operator=(const sockaddr_in* addr);
  KxInetAddress& operator=(const char* addr);  // default port 0, IPv4 names
  KxInetAddress& operator=(std::string addr);

  // `len` < 4: IPv4 from addr[0]. `len` >= 4: IPv6 from addr[0..3] (most
  // significant first), folded to IPv4 when `demoteToV4` and the words are a
  // mapped or the zero address (::1 is not folded). `inNetworkOrder` governs
  // the address words and the port together.
  KxInetAddress& Set(uint16_t port, uint32_t* addr, int len, bool inNetworkOrder, bool demoteToV4);
  KxInetAddress& SetNetworkOrder(uint16_t port, uint32_t* addr, int len, bool demoteToV4);
  KxInetAddress& Set(uint16_t port, uint32_t addr, bool inNetworkOrder);
  void SetPort(uint16_t port);  // host order
  uint16_t GetPort() const;     // host order
  void SetIpAddress(uint32_t addr);     // IPv4, host order; keeps the port
  void SetIpAddress(const char* addr);  // parse; the current port is the default
  void PromoteToV6();                   // IPv4 becomes its IPv6 form

  KxInetAddress& GetV6Address(KxInetAddress& addr) const;
  // IPv4 or mapped IPv6 only; any other IPv6 (:: and ::1 too) throws.
  KxInetAddress& GetV4Address(KxInetAddress& addr) const;
  uint32_t GetIpAddress(bool inNetworkOrder) const;  // IPv4 only, else throws
  // IPv4 writes l[0] whatever `len`; IPv6 writes l[0..3] and needs len >= 4.
  void GetIpAddress(uint32_t* l, uint16_t len, bool inNetworkOrder) const;
  sockaddr_in& GetAddr(sockaddr_in& si) const;  // IPv4 only, else throws
  size_t GetSize() const;                       // 16 for IPv4, 28 otherwise

  uint16_t GetFamily() const { return m_family; }
  // The stored address bytes (4 used for IPv4, 16 for IPv6), network order.
  const void* GetRawAddress() const { return &m_addr; }

  bool IsV4() const { return m_family == AF_INET; }
  bool IsV6Mapped() const;
  bool IsLoopback() const;
  bool IsLinkLocal() const;
  bool IsMulticast() const;
  bool IsAnycast() const;
  bool IsAnyAddress() const;
  bool IsPrivate() const;

  bool operator==(const KxInetAddress& o) const;
  bool operator!=(const KxInetAddress& o) const { return !(*this == o); }
  bool operator<(const KxInetAddress& o) const;
  bool operator<=(const KxInetAddress& o) const { return *this < o || *this == o; }
  bool operator>(const KxInetAddress& o) const { return !(*this <= o); }
  bool operator>=(const KxInetAddress& o) const { return !(*this < o); }
  static bool Equal(const KxInetAddress& a, const KxInetAddress& b) { return a == b; }
  static bool EqualNoPort(const KxInetAddress& a, const KxInetAddress& b);
  static bool Comp(const KxInetAddress& a, const KxInetAddress& b) { return a < b; }
  bool IsInRange(const KxInetAddress& begin, const KxInetAddress& end) const;
  static bool IsInRange(const KxInetAddress& addr, const KxInetAddress& begin, const KxInetAddress& end);

  // MurmurHash3_x86_32, seed 0xdeadbeef, over 4 bytes for IPv4 and for an
  // IPv6 address equal to an IPv4 one, else over the 16 bytes. Port ignored.
  uint32_t Hash() const;
  static uint32_t Hash(const KxInetAddress& addr) { return addr.Hash(); }

  // "10.1.2.3", "10.1.2.3:8080", "fe80::1", "[fe80::1]:8080".
  std::string ToString() const;
  std::string& ToString(std::string& str) const;

  // Numeric text only, nothing resolved: classic IPv4 forms (not
  // 255.255.255.255), else IPv6 text folded to IPv4 where mapped or zero.
  // Port 0. False leaves `ipAddress` untouched.
  static bool CheckForNumeric(const std::string& name, KxInetAddress& ipAddress);
  // Resolver lookup (KxResolver). `addrCount` 0 on entry: allocates `addrs` with new[]
  // (caller delete[]s); otherwise fills the caller's array of that room.
  // `addrCount` ends as the number filled (0 on failure). Never throws.
  static void GetHostByName(const std::string& name, KxInetAddress*& addrs, int& addrCount, bool v4Only);
  // As GetHostByName, numeric names answered without the resolver.
  static void GetAllAddresses(const std::string& name, KxInetAddress*& addrs, int& addrCount, bool v4Only);
  static KxInetAddress& HostnameToIP(const std::string& hostname, KxInetAddress& addr, bool v4Only);
  static KxInetAddress& GetOneAddress(const std::string& name, KxInetAddress& addr, bool v4Only);
  static std::string& GetHostByAddr(const KxInetAddress& addr, std::string& name);
  static void GetHostname(const std::string& hostId, std::string& hostname);
  static std::string GetHostname();  // this machine's name; "" on failure
  // This machine's address, resolved once on the first call (v4Only counts
  // then only); 0.0.0.0 when it did not resolve. Thread-safe.
  static const KxInetAddress& MyAddress(bool v4Only);

 private:
  friend class KxResolver;
  void SetFromString(const std::string& addrstr, uint16_t port, bool promoteToV6);
  static bool SeparateAddrStringAndPort(const std::string& text, std::string& addr, uint16_t& port);
  void AssignInet4Addr(const sockaddr_in* addr);
  // The 16-byte IPv6 form (an IPv4 address mapped as described above).
  void V6Form(uint8_t out[16]) const;
  uint32_t Word(int i) const;  // host-order word i of an IPv6 address

  uint16_t m_family;
  uint16_t m_port;  // network order
  InetAddress m_addr;
};

std::ostream& operator<<(std::ostream& os, const KxInetAddress& addr);
std::istream& operator>>(std::istream& is, KxInetAddress& addr);

// Functors for hash containers keyed by address.
struct hash_KxInetAddress {
  size_t operator()(const KxInetAddress& key) const { return KxInetAddress::Hash(key); }
};
struct eq_KxInetAddress {
  bool operator()(const KxInetAddress& a, const KxInetAddress& b) const { return KxInetAddress::Equal(a, b); }
};
struct eq_no_port_KxInetAddress {
  bool operator()(const KxInetAddress& a, const KxInetAddress& b) const {
    return KxInetAddress::EqualNoPort(a, b);
  }
};

#endif
