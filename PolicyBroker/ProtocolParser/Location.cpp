/*
 * Reads and writes the address and port part of a criterion line, along with the numeric tag. A
 * Location takes an address list and then a port list from the same stream; both cut out the list
 * text first, walk it entry by entry at the commas, and parse ranges through one shared helper.
 * Saving is the reverse, with an empty list standing for "any".
 */
#include "Location.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

namespace {

// Both bounds of a range entry, each filling its part; `read` reads one
// bound. A second bound below the first is BadFieldContent at the entry.
// True when the entry held two bounds.
template <class R, class V, class Read>
bool ReadRangeEntry(InputStream& str, R& range, Read read) {
  // Blanks go first so that the checkpoint marks the entry itself.
  str.SkipWhiteSpace();
  const InputStream::Checkpoint start(str);
  std::pair<InputStream, InputStream> parts = str.ReadRange();
  V first = read(parts.first);
  // Rejects extra text in front of the dash: in "10 20-30" the first part is "10 20", and the "20"
  // left over is UnexpectedData.
  parts.first.EnsureNothingLeft();
  V last = first;
  // A missing second part has no context and must not be read from; the entry then becomes a range
  // from first to first.
  if (parts.second.HasContext()) {
    last = read(parts.second);
    parts.second.EnsureNothingLeft();
  }
  try {
    range.SetRange(first, last);
  } catch (const std::invalid_argument&) {
    // Turns the range class's complaint about reversed bounds into an error with a place in the
    // input.
    throw ParsingException(ParsingException::BadFieldContent, start.GetLocation());
  }
  return parts.second.HasContext();
}

// The list's text, with EmptyList at its start for "[]".
InputStream ReadList(InputStream& str) {
  str.SkipWhiteSpace();
  const InputStream::Checkpoint start(str);
  InputStream list = str.ReadComplexField('[', ']');
  if (list.Eof()) throw ParsingException(ParsingException::EmptyList, start.GetLocation());
  return list;
}

// The next entry after one was read; false when only blanks are left.
bool NextEntry(InputStream& list, InputStream& entry) {
  // Finding nothing here ends the list, so "80," is accepted, whereas "80,,90" fails in ReadField
  // with MissingField.
  list.SkipWhiteSpace();
  if (list.Eof()) return false;
  entry = list.ReadField(",");
  return true;
}

}  // namespace

TagBase::TagBase(int prot_id, std::size_t crit_idx, std::size_t patterns_idx) : m_protId(prot_id) {
  // Accepts a 16-bit id in signed or unsigned form; -1 and 65535 give the same bits once masked
  // below.
  if (prot_id < -32768 || prot_id > 65535) throw std::invalid_argument("protocol id is out of range");
  // The largest index that fits its bit field: 10 bits in the wide layout, 8 in the other. A
  // bigger one would spill into the neighbouring field.
  const std::size_t limit = WideLayout() ? 1023 : 255;
  if (crit_idx > limit) throw std::invalid_argument("criterion index is out of range");
  if (patterns_idx > limit) throw std::invalid_argument("patterns index is out of range");
  const std::uint32_t id = static_cast<std::uint32_t>(prot_id);
  if (WideLayout()) {
    // Wide layout from the top: 12 bits of protocol id, 10 of criterion index, 10 of patterns
    // index.
    m_Value = ((id & 0xFFF) << 20) | static_cast<std::uint32_t>(crit_idx << 10) | static_cast<std::uint32_t>(patterns_idx);
  } else {
    // Here the split is 16, 8 and 8 bits: id 6, criterion 2, patterns 1 give 0x60201, which SaveTo
    // writes in hexadecimal.
    m_Value = ((id & 0xFFFF) << 16) | static_cast<std::uint32_t>(crit_idx << 8) | static_cast<std::uint32_t>(patterns_idx);
  }
}

void TagBase::LoadFrom(InputStream& str) { ReadInteger<unsigned int>(str, m_Value, 16); }

void TagBase::SaveTo(OutputStream& out) const { out.WriteField(kstr::IntegerToString<char>(m_Value, 16)); }

// Undoes the shifts of the constructor, so both must change together.
std::size_t TagBase::GetCriterionIdx() const { return WideLayout() ? (m_Value >> 10) & 0x3FF : (m_Value >> 8) & 0xFF; }

std::size_t TagBase::GetPatternsIdx() const { return WideLayout() ? m_Value & 0x3FF : m_Value & 0xFF; }

PortRange::PortRange(InputStream& str) {
  ReadRangeEntry<PortRange, unsigned short>(str, *this, [](InputStream& part) {
    unsigned short v = 0;
    ReadInteger(part, v, 10);
    return v;
  });
}

void PortRange::SaveTo(OutputStream& out) const {
  out << First();
  // A range of one port is written as a single number, even if the text had "80-80".
  if (Count() > 1) {
    out.WriteChar('-');
    out << Last();
  }
}

// For "[80, 443-445]" the first entry is "80" and NextEntry then supplies "443-445". The word
// "any" leaves the list empty and must stand alone.
PortList::PortList(InputStream& str) {
  InputStream list = ReadList(str);
  InputStream entry = list.ReadField(",");
  if (entry.CompareTo("any", true) == 0) {
    list.EnsureNothingLeft();
    return;
  }
  do {
    Add(PortRange(entry));
  } while (NextEntry(list, entry));
}

void PortList::SaveTo(OutputStream& out) const {
  if (m_Ports.empty()) return out.WriteField("any");
  // Several entries need the brackets, because the ", " between them contains a blank that would
  // end an unbracketed field.
  if (m_Ports.size() > 1) out.WriteChar('[');
  for (std::size_t i = 0; i < m_Ports.size(); ++i) {
    if (i) out.WriteField(", ");
    m_Ports[i].SaveTo(out);
  }
  if (m_Ports.size() > 1) out.WriteChar(']');
}

unsigned int IPRange::ReadIP(InputStream& str) {
  const std::string token = str.ReadField().str();
  return ntohl(inet_addr(token.c_str()));
}

IPRange::IPRange(InputStream& str) { ReadRangeEntry<IPRange, unsigned int>(str, *this, &IPRange::ReadIP); }

void IPRange::WriteIP(OutputStream& out, std::uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
                static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
  out.WriteField(buf);
}

void IPRange::SaveTo(OutputStream& out) const {
  WriteIP(out, First());
  if (Count() > 1) {
    out.WriteChar('-');
    WriteIP(out, Last());
  }
}

void IPv6Addr::SetAddr(const unsigned char (&bytes)[16]) { std::memcpy(m_addr, bytes, sizeof m_addr); }

// The bytes are in network order, most significant first, so memcmp gives the numeric order.
int IPv6Addr::Compare(const IPv6Addr& o) const { return std::memcmp(m_addr, o.m_addr, sizeof m_addr); }

std::string IPv6Addr::ToString() const {
  char buf[128];
  return inet_ntop(AF_INET6, m_addr, buf, sizeof buf) ? std::string(buf) : std::string();
}

void IPv6Range::ReadIPv6(InputStream& str, IPv6Addr& addr) {
  str.SkipWhiteSpace();
  const InputStream::Checkpoint start(str);
  const std::string token = str.ReadField().str();
  unsigned char bytes[16];
  // inet_pton returns 1 only for a valid address; 0 marks malformed text.
  if (inet_pton(AF_INET6, token.c_str(), bytes) != 1) {
    throw ParsingException(ParsingException::BadFieldContent, start.GetLocation());
  }
  addr.SetAddr(bytes);
}

IPv6Range::IPv6Range(InputStream& str) {
  // Remembers how the entry was written and not whether the bounds differ, so "::1-::1" is saved
  // as a range again.
  bSingle = !ReadRangeEntry<IPv6Range, IPv6Addr>(str, *this, [](InputStream& part) {
    IPv6Addr a;
    ReadIPv6(part, a);
    return a;
  });
}

void IPv6Range::WriteIPv6(OutputStream& out, const IPv6Addr& addr) { out.WriteField(addr.ToString()); }

std::string IPv6Range::ToString() const {
  std::vector<unsigned char> text;
  OutputStream out(text);
  SaveTo(out);
  return std::string(text.begin(), text.end());
}

void IPv6Range::SaveTo(OutputStream& out) const {
  WriteIPv6(out, m_Start);
  if (!bSingle) {
    out.WriteChar('-');
    WriteIPv6(out, m_Last);
  }
}

// The version of the stream decides the syntax: version 4 lists may mix IPv4, IPv6 and host names,
// others hold IPv4 alone. The keywords are checked on the first entry and must be the whole list.
AddressList::AddressList(InputStream& str, bool bDnsLookup) : m_crVersion(str.GetVersion()) {
  InputStream list = ReadList(str);
  InputStream entry = list.ReadField(",");
  if (entry.CompareTo("any", true) == 0) {
    list.EnsureNothingLeft();
    return;
  }
  if (entry.CompareTo("int_net", true) == 0 || entry.CompareTo("ext_net", true) == 0) {
    list.EnsureNothingLeft();
    const unsigned int ip = entry.CompareTo("int_net", true) == 0 ? IPRange::InternalNet : IPRange::ExternalNet;
    // The two networks are stored as one-address ranges with reserved values, which SaveTo turns
    // back into the keywords.
    Add(IPRange(ip, ip));
    return;
  }
  do {
    if (m_crVersion != 4) {
      Add(IPRange(entry));
    } else if (entry.Contain(':')) {
      Add(IPv6Range(entry));
    } else if (std::isdigit(static_cast<unsigned char>(entry.LeadingChar())) && entry.Contain('.')) {
      Add(IPRange(entry));
    } else if (bDnsLookup) {
      Resolve(entry);
    }
  } while (NextEntry(list, entry));
}

void AddressList::Resolve(InputStream& entry) {
  const std::string name = entry.ReadField().str();
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once per type. The family stays
  // unspecified, so both IPv4 and IPv6 results come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;  // unresolved names add nothing
  // Frees the result list on every way out, including an exception from Add.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, &freeaddrinfo);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // Same host order as ReadIP produces, so resolved and written addresses compare alike.
      const unsigned int ip = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      Add(IPRange(ip, ip));
    } else if (ai->ai_family == AF_INET6) {
      unsigned char bytes[16];
      std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, sizeof bytes);
      const IPv6Addr a(bytes);
      Add(IPv6Range(a, a));
    }
  }
}

void AddressList::SaveTo(OutputStream& out) const {
  if (m_Addresses.empty() && m_AddressesV6.empty()) return out.WriteField("any");
  if (m_Addresses.size() == 1 && m_Addresses[0].Count() == 1) {
    if (m_Addresses[0].First() == IPRange::InternalNet) return out.WriteField("int_net");
    if (m_Addresses[0].First() == IPRange::ExternalNet) return out.WriteField("ext_net");
  }
  // Counts both families together, as they share one pair of brackets.
  const bool bracket = m_Addresses.size() + m_AddressesV6.size() > 1;
  if (bracket) out.WriteChar('[');
  for (std::size_t i = 0; i < m_Addresses.size(); ++i) {
    if (i) out.WriteField(", ");
    m_Addresses[i].SaveTo(out);
  }
  for (std::size_t i = 0; i < m_AddressesV6.size(); ++i) {
    // The first IPv6 entry needs a comma only if IPv4 entries were written before it.
    if (i || !m_Addresses.empty()) out.WriteField(", ");
    m_AddressesV6[i].SaveTo(out);
  }
  if (bracket) out.WriteChar(']');
}

// Both lists read from the same stream, addresses first. Initialisers run in the order the members
// are declared, so m_pAddresses has to be declared before m_pPorts.
Location::Location(InputStream& str, bool bDnsLookup)
    : m_pAddresses(new AddressList(str, bDnsLookup)), m_pPorts(new PortList(str)) {}

void Location::SaveTo(OutputStream& out) const {
  m_pAddresses->SaveTo(out);
  out.WriteChar(' ');
  m_pPorts->SaveTo(out);
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr
