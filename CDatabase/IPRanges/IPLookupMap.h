// The process-wide maps from address ranges to category sets that custom
// databases fill: per family, an insert map being filled for the next custom
// database and a lookup map that lookups read.
//
// Threading: inserts, clears and swaps are serialised by the map. A swap
// publishes the insert maps as new immutable lookup maps under a new
// generation. Each thread keeps its own references to the maps of the
// generation it last saw and takes new ones (under the lock) only when the
// generation moved: a lookup locks nothing and writes nothing shared. Old
// maps go when the last thread holding them moves on or ends; swaps and
// lookups may overlap.
// Itself() may be called from any thread; Shutdown() must not overlap any
// other use.
#ifndef IPLOOKUPMAP_H
#define IPLOOKUPMAP_H

#include <boost/icl/closed_interval.hpp>
#include <boost/icl/interval_map.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IPv4Ranges.h"
#include "IPv6Ranges.h"

namespace kxipranges {
using uint128_t = boost::multiprecision::uint128_t;
// "0x" and up to 32 hexadecimal digits.
uint128_t Uint128FromHex(const std::string& text);
}  // namespace kxipranges

// What the interval containers need to treat the 128-bit type as a discrete
// integral domain like the built-in unsigned types.
namespace boost::icl {
template <>
struct is_discrete<kxipranges::uint128_t> {
  using type = is_discrete;
  static constexpr bool value = true;
};
template <>
struct has_difference<kxipranges::uint128_t> {
  using type = has_difference;
  static constexpr bool value = true;
};
template <>
struct difference_type_of<kxipranges::uint128_t> {
  using type = kxipranges::uint128_t;
};
template <>
struct size_type_of<kxipranges::uint128_t> {
  using type = kxipranges::uint128_t;
};
}  // namespace boost::icl

class IPLookupMap {
 public:
  using categorySet_t = std::set<uint16_t>;
  using categoryVec_t = std::vector<uint16_t>;
  // Closed intervals, set union where ranges overlap, empty sets absorbed.
  using ipV4Map_t = boost::icl::interval_map<uint32_t, categorySet_t, boost::icl::partial_absorber, std::less,
                                             boost::icl::inplace_plus, boost::icl::inter_section,
                                             boost::icl::closed_interval<uint32_t, std::less>>;
  using ipV6Map_t =
      boost::icl::interval_map<kxipranges::uint128_t, categorySet_t, boost::icl::partial_absorber, std::less,
                               boost::icl::inplace_plus, boost::icl::inter_section,
                               boost::icl::closed_interval<kxipranges::uint128_t, std::less>>;

  // The one map of the process, created on first use.
  static IPLookupMap* Itself();
  // Destroys it; the next Itself() makes a new one.
  static void Shutdown();

  // Adds the range to the insert map of its family; no categories, nothing.
  void Insert(const IPv4Range& range);
  void Insert(const IPv6Range& range);
  // Empties both insert maps (a custom-database load that starts or fails).
  void ClearInsertMaps();
  // The categories of the target's start address, ascending, in front of
  // `out`; false when it has none.
  bool LookupIP(const IPv4Range& target, categoryVec_t& out) const;
  bool LookupIP(const IPv6Range& target, categoryVec_t& out) const;
  // The insert maps become the lookup maps; new empty insert maps.
  void SwapMaps();

  virtual ~IPLookupMap();

 private:
  IPLookupMap();

  std::mutex m_insertMutex;  // insert maps, and swaps
  std::unique_ptr<ipV4Map_t> m_insertV4Map;
  std::unique_ptr<ipV6Map_t> m_insertV6Map;
  mutable std::mutex m_lookupMutex;  // taken only to copy or replace the pointers below
  std::shared_ptr<const ipV4Map_t> m_lookupV4Map;
  std::shared_ptr<const ipV6Map_t> m_lookupV6Map;
  // Unique across instances, so a thread's references never outlive a map
  // that was destroyed and made again at the same address.
  std::atomic<uint64_t> m_generation;

  struct Snapshot;
  const Snapshot& Current() const;
};

#endif
