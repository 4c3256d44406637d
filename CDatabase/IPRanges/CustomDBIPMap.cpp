/*
 * Plain C entry points over the one IPLookupMap of the process. Inserted ranges stay invisible to
 * lookups until SwapCustomIPMaps publishes them, so a load clears, inserts and then swaps. A
 * lookup wraps its address in a one-address range, gathers the categories in a local vector and
 * has Answer copy them into the caller's buffer.
 */
#include "CustomDBIPMap.h"

#include <algorithm>

#include "IPLookupMap.h"

namespace {

// Copies no more than `capacity` entries and reports the number copied, not the number found:
// categories {3, 9} with capacity 1 give 3, count 1 and return 1.
int Answer(bool found, const IPLookupMap::categoryVec_t& cats, uint16_t capacity, uint16_t* count,
           uint16_t* categories) {
  *count = 0;
  if (!found || cats.empty()) return 0;
  const size_t n = std::min<size_t>(capacity, cats.size());
  std::copy_n(cats.begin(), n, categories);
  *count = static_cast<uint16_t>(n);
  return 1;
}

}  // namespace

extern "C" {

void InsertCustomIPv4Range(uint32_t start, uint32_t end, uint16_t count, const uint16_t* categories) {
  IPLookupMap::Itself()->Insert(IPv4Range(start, end, count, categories));
}

void InsertCustomIPv6Range(const uint64_t start[2], const uint64_t end[2], uint16_t count,
                           const uint16_t* categories) {
  IPLookupMap::Itself()->Insert(IPv6Range(start, end, count, categories));
}

void ClearCustomIPInsertMaps(void) { IPLookupMap::Itself()->ClearInsertMaps(); }

KX_URLDB_API void SwapCustomIPMaps(void) { IPLookupMap::Itself()->SwapMaps(); }

KX_URLDB_API int LookupCustomIPv4(uint32_t address, uint16_t capacity, uint16_t* count, uint16_t* categories) {
  IPLookupMap::categoryVec_t cats;
  const bool found = IPLookupMap::Itself()->LookupIP(IPv4Range(address), cats);
  return Answer(found, cats, capacity, count, categories);
}

KX_URLDB_API int LookupCustomIPv6(const uint64_t address[2], uint16_t capacity, uint16_t* count, uint16_t* categories) {
  IPLookupMap::categoryVec_t cats;
  const bool found = IPLookupMap::Itself()->LookupIP(IPv6Range(address), cats);
  return Answer(found, cats, capacity, count, categories);
}

void ShutdownCustomIPMaps(void) { IPLookupMap::Shutdown(); }

}  // extern "C"
