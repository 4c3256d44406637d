/*
 * Maps 16-byte addresses to site offsets; the KxInetAddress lookup converts the address to a key
 * and hands it to the byte-key lookup.
 */
#include "KxIPv6Index.h"

#include <arpa/inet.h>

#include <ostream>

#include "KxDBFormat.h"
#include "KxInetAddress.h"

KxIPv6Index::KxIPv6Index() = default;

KxIPv6Index::KxIPv6Index(long bufferSize) : KxIndex(0, bufferSize) {}

KxIPv6Index::~KxIPv6Index() = default;

void KxIPv6Index::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "KxIPv6Index ";
  KxIndex::PrintSelf(stream, level);
}

void KxIPv6Index::IndexIPs(const std::vector<IPv6IndexKey_t>& ips, std::uint32_t siteOffset) {
  for (const IPv6IndexKey_t& ip : ips) AddToIndex(Entry(ip, htonl(siteOffset)));
}

bool KxIPv6Index::FindIp(const IPv6IndexKey_t& searchIp, unsigned int& siteOffset) {
  Reference ref;
  if (!BinarySearch(searchIp, ref)) return false;
  // Steps over the 16 key bytes to the stored offset.
  KxDBFormat::Skip(ref, 16);
  siteOffset = KxDBFormat::ReadLong(ref);
  return true;
}

bool KxIPv6Index::FindIp(const KxInetAddress& searchIp, unsigned int& siteOffset) {
  // Zeroed so that words GetIpAddress leaves unfilled compare as zero, not as stack garbage.
  IPv6IndexKey_t key{};
  searchIp.GetIpAddress(key.data, 4, true);
  return FindIp(key, siteOffset);
}
