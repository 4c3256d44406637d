#ifndef KXDALTCLIENTCACHE_H
#define KXDALTCLIENTCACHE_H

#include <cstdint>
#include <vector>

#include "KxSnapshot.h"

// The integration partners allowed to use the protocol: IPv4 addresses as
// numbers (first octet in the most significant byte). An empty list admits
// every partner. Filled at construction from the configuration source (the
// simulator installs one), or set directly. Thread-safe: the list is a
// snapshot, replaced whole, so Admits (every datagram asks it) takes no
// lock and writes nothing another reader reads.
class KxDALTClientCache {
 public:
  typedef void (*Source)(KxDALTClientCache&);

  KxDALTClientCache();
  KxDALTClientCache(const KxDALTClientCache&) = delete;
  KxDALTClientCache& operator=(const KxDALTClientCache&) = delete;

  // True when the list is empty or holds `address`.
  bool Admits(std::uint32_t address) const;
  void SetAllowedClients(std::vector<std::uint32_t> addresses);
  std::vector<std::uint32_t> GetAllowedClients() const;

  // Reads the list through the installed source; without one the cache
  // keeps what it holds.
  void Refresh();
  static void SetSource(Source source);

 private:
  KxSnapshot<std::vector<std::uint32_t>> m_addresses;
};

#endif
