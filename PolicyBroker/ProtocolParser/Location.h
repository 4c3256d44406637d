#ifndef KSTR_PROTOCOLPARSER_LOCATION_H
#define KSTR_PROTOCOLPARSER_LOCATION_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include "InputStream.h"
#include "RefCounted.h"
#include "refcnt_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

typedef kstr::RefCounted<kstr::ThreadSafeCount, kstr::Empty> Counted;

// A packed tag of a criterion or a pattern collection. Ids 1 to 32767 keep
// 12 bits of the id and two 10-bit indexes; other ids 16 bits and two
// 8-bit indexes. A tag read from text has protocol id 0 and answers its
// indexes in the second layout.
class TagBase {
 public:
  TagBase() = default;
  // Throws std::invalid_argument for an id or an index out of range.
  TagBase(int prot_id, std::size_t crit_idx, std::size_t patterns_idx);
  explicit TagBase(InputStream& str) { LoadFrom(str); }

  void LoadFrom(InputStream& str);
  void SaveTo(OutputStream& out) const;

  std::uint32_t GetValue() const { return m_Value; }
  int GetProtocolID() const { return m_protId; }
  std::size_t GetCriterionIdx() const;
  std::size_t GetPatternsIdx() const;

 private:
  bool WideLayout() const { return m_protId >= 1 && m_protId <= 32767; }
  std::uint32_t m_Value = 0;
  std::int32_t m_protId = 0;
};

// Values First() to Last(); the count is kept in 64 bits so the whole
// 32-bit range counts 4294967296.
template <class T>
class NumericRange {
 public:
  NumericRange() = default;
  NumericRange(T start, T end) { SetRange(start, end); }
  // Throws std::invalid_argument "invalid range" when end < start.
  void SetRange(T start, T end) {
    if (end < start) throw std::invalid_argument("invalid range");
    m_Start = start;
    m_Count = static_cast<std::size_t>(end) - static_cast<std::size_t>(start) + 1;
  }
  T First() const { return m_Start; }
  T Last() const { return static_cast<T>(m_Start + m_Count - 1); }
  std::size_t Count() const { return m_Count; }
  bool Includes(T x) const { return x >= First() && x <= Last(); }

 private:
  T m_Start = 0;
  std::size_t m_Count = 1;
};

class PortRange : public NumericRange<unsigned short> {
 public:
  using NumericRange::NumericRange;
  explicit PortRange(InputStream& str);
  void SaveTo(OutputStream& out) const;
};

class IPRange : public NumericRange<unsigned int> {
 public:
  static constexpr unsigned int InternalNet = 0;
  static constexpr unsigned int ExternalNet = 4294967295u;
  using NumericRange::NumericRange;
  explicit IPRange(InputStream& str);
  void SaveTo(OutputStream& out) const;
  // inet_addr's reading of the next token, in host order; text it rejects
  // is 255.255.255.255.
  static unsigned int ReadIP(InputStream& str);
  static void WriteIP(OutputStream& out, std::uint32_t ip);
};

class IPv6Addr {
 public:
  IPv6Addr() = default;
  explicit IPv6Addr(const unsigned char (&bytes)[16]) { SetAddr(bytes); }
  const unsigned char* GetAddr() const { return m_addr; }
  void SetAddr(const unsigned char (&bytes)[16]);
  std::string ToString() const;
  int Compare(const IPv6Addr& o) const;
  bool operator==(const IPv6Addr& o) const { return Compare(o) == 0; }
  bool operator!=(const IPv6Addr& o) const { return Compare(o) != 0; }
  bool operator<(const IPv6Addr& o) const { return Compare(o) < 0; }
  bool operator<=(const IPv6Addr& o) const { return Compare(o) <= 0; }
  bool operator>(const IPv6Addr& o) const { return Compare(o) > 0; }
  bool operator>=(const IPv6Addr& o) const { return Compare(o) >= 0; }

 private:
  unsigned char m_addr[16] = {};
};

template <class A>
class IPv6AddrRange {
 public:
  IPv6AddrRange() = default;
  IPv6AddrRange(const A& start, const A& end) { SetRange(start, end); }
  void SetRange(const A& start, const A& end) {
    if (end < start) throw std::invalid_argument("invalid range");
    m_Start = start;
    m_Last = end;
  }
  const A& First() const { return m_Start; }
  const A& Last() const { return m_Last; }
  bool Includes(const A& a) const { return a >= m_Start && a <= m_Last; }
  bool IsSingle() const { return bSingle; }

 protected:
  A m_Start;
  A m_Last;
  bool bSingle = false;
};

class IPv6Range : public IPv6AddrRange<IPv6Addr> {
 public:
  using IPv6AddrRange::IPv6AddrRange;
  explicit IPv6Range(InputStream& str);
  void SaveTo(OutputStream& out) const;
  std::string ToString() const;
  // inet_pton's reading of the next token; text it rejects throws
  // BadFieldContent there.
  static void ReadIPv6(InputStream& str, IPv6Addr& addr);
  static void WriteIPv6(OutputStream& out, const IPv6Addr& addr);
};

// Ports in text order; empty means any port.
class PortList : public Counted {
 public:
  PortList() = default;
  explicit PortList(InputStream& str);
  void SaveTo(OutputStream& out) const;
  void Add(const PortRange& r) { m_Ports.push_back(r); }
  std::deque<PortRange>::const_iterator begin() const { return m_Ports.begin(); }
  std::deque<PortRange>::const_iterator end() const { return m_Ports.end(); }
  std::size_t size() const { return m_Ports.size(); }

 private:
  std::deque<PortRange> m_Ports;
};

// Addresses in text order; both lists empty means any address. Under
// version 4, host names resolve while reading when asked to.
class AddressList : public Counted {
 public:
  explicit AddressList(int crVersion = 3) : m_crVersion(crVersion) {}
  AddressList(InputStream& str, bool bDnsLookup);
  void SaveTo(OutputStream& out) const;
  void Add(const IPRange& r) { m_Addresses.push_back(r); }
  void Add(const IPv6Range& r) { m_AddressesV6.push_back(r); }
  std::deque<IPRange>::const_iterator begin() const { return m_Addresses.begin(); }
  std::deque<IPRange>::const_iterator end() const { return m_Addresses.end(); }
  std::size_t size() const { return m_Addresses.size(); }
  std::deque<IPv6Range>::const_iterator beginV6() const { return m_AddressesV6.begin(); }
  std::deque<IPv6Range>::const_iterator endV6() const { return m_AddressesV6.end(); }
  std::size_t sizeV6() const { return m_AddressesV6.size(); }
  int GetVersion() const { return m_crVersion; }

 private:
  void Resolve(InputStream& entry);
  std::deque<IPRange> m_Addresses;
  std::deque<IPv6Range> m_AddressesV6;
  int m_crVersion;
};

class Location : public Counted {
 public:
  Location(const refcnt_ptr<AddressList>& pAddr, const refcnt_ptr<PortList>& pPorts)
      : m_pAddresses(pAddr), m_pPorts(pPorts) {}
  Location(InputStream& str, bool bDnsLookup);
  void SaveTo(OutputStream& out) const;
  const AddressList& GetAddresses() const { return *m_pAddresses; }
  AddressList& GetAddresses() { return *m_pAddresses; }
  const PortList& GetPorts() const { return *m_pPorts; }
  PortList& GetPorts() { return *m_pPorts; }

 private:
  refcnt_ptr<AddressList> m_pAddresses;
  refcnt_ptr<PortList> m_pPorts;
};

template <class T>
struct PtrHolderWithDnsFlag {
  refcnt_ptr<T>& m_pHolder;
  bool m_bDnsLookup;
};

inline InputStream& operator>>(InputStream& str, PtrHolderWithDnsFlag<Location> holder) {
  holder.m_pHolder = refcnt_ptr<Location>(new Location(str, holder.m_bDnsLookup));
  return str;
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr

#endif
