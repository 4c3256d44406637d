#ifndef KXIPV6INDEX_H
#define KXIPV6INDEX_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxIndex.h"

class KxInetAddress;

// An index of one kind of site address: entries carry the site offset (the
// position of the site marker) of the site record that lists the address.
// Built on the loading thread; FindIp from any number of threads once mapped.
class KxIPv6Index : public KxIndex<IPv6IndexKey_t, unsigned int> {
 public:
  // Never registered for inspection.
  KxIPv6Index();
  explicit KxIPv6Index(long bufferSize);
  ~KxIPv6Index() override;

  // "KxIPv6Index " and the template's lines.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // One entry per element, in list order, each with the site offset.
  void IndexIPs(const std::vector<IPv6IndexKey_t>& ips, std::uint32_t siteOffset);
  // The 16 address bytes in network order (what KxInetAddress::GetIpAddress
  // gives for four words in network order). True and the site offset of a
  // matching entry; false leaves siteOffset.
  bool FindIp(const IPv6IndexKey_t& searchIp, unsigned int& siteOffset);
  // The address's 16 bytes (an IPv4 address fills only the first word); the
  // lookup passes IPv6 addresses only.
  bool FindIp(const KxInetAddress& searchIp, unsigned int& siteOffset);
};

#endif
