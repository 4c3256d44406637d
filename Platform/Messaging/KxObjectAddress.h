#ifndef KXOBJECTADDRESS_H
#define KXOBJECTADDRESS_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxInetAddress.h"

// Where an object lives in the messaging framework: the framework
// instance's address and port, and the object's id there. Ordered by the
// address order of KxInetAddress, then by id; equal when both are. A plain
// value. Message headers carry IPv4 only.
class KxObjectAddress : public KxInetAddress {
 public:
  KxObjectAddress() = default;
  KxObjectAddress(uint32_t ipHostOrder, uint16_t port, uint32_t id) : KxInetAddress(ipHostOrder, port), m_id(id) {}
  KxObjectAddress(const KxInetAddress& address, uint32_t id) : KxInetAddress(address), m_id(id) {}

  uint32_t GetId() const { return m_id; }
  void SetId(uint32_t id) { m_id = id; }

  // Same framework instance (address and port), any object.
  bool SameEndpoint(const KxObjectAddress& o) const { return KxInetAddress::operator==(o); }

  // "127.0.0.1:40001/7" (the address text, '/', the id).
  std::string ToString() const;

  bool operator==(const KxObjectAddress& o) const { return SameEndpoint(o) && m_id == o.m_id; }
  bool operator!=(const KxObjectAddress& o) const { return !(*this == o); }
  bool operator<(const KxObjectAddress& o) const;

  uint32_t m_id = 0;
};

std::ostream& operator<<(std::ostream& os, const KxObjectAddress& a);

// Wire form of an object address handed to the server manager.
struct KxObjectAddress_wt {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  uint32_t id = 0;

  bool operator==(const KxObjectAddress_wt& o) const { return ip == o.ip && port == o.port && id == o.id; }
  bool operator!=(const KxObjectAddress_wt& o) const { return !(*this == o); }
};

class KxCommStream;
KxCommStream& operator<<(KxCommStream& s, const KxObjectAddress_wt& a);
KxCommStream& operator>>(KxCommStream& s, KxObjectAddress_wt& a);
uint32_t GetSize(const KxObjectAddress_wt&);

#endif
