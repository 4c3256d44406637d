/*
 * Holds custom address ranges in two stages: Insert fills private maps under a mutex, and SwapMaps
 * turns them into read-only maps that LookupIP searches. Readers go through Current(), which
 * compares a per-thread generation with the map's own and copies the shared pointers only when
 * they differ. Itself() creates the single instance on demand and Shutdown() destroys it.
 */
#include "IPLookupMap.h"

#include <atomic>

namespace kxipranges {

// Shifts in four bits per digit, so "0x1f" gives 1, then 1 * 16 + 15 = 31. Setting bit 0x20 folds
// upper case onto lower case. The digits are not checked, so callers must pass hexadecimal only;
// an empty text gives 0.
uint128_t Uint128FromHex(const std::string& text) {
  uint128_t value = 0;
  size_t i = text.compare(0, 2, "0x") == 0 ? 2 : 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace kxipranges

namespace {

// s_owner holds the map; s_myself publishes it to readers without the lock.
std::mutex s_lifeMutex;
std::unique_ptr<IPLookupMap> s_owner;
std::atomic<IPLookupMap*> s_myself{nullptr};

// Numbers handed out start at 1, so the generation 0 of a fresh Snapshot matches no map and forces
// a first copy.
std::atomic<uint64_t> s_generations{0};

template <typename Map, typename Key>
bool Find(const std::shared_ptr<const Map>& map, const Key& address, IPLookupMap::categoryVec_t& out) {
  if (!map) return false;
  auto it = map->find(address);
  if (it == map->end()) return false;
  // The set iterates in ascending order; entries already in `out` end up behind the new ones.
  out.insert(out.begin(), it->second.begin(), it->second.end());
  return true;
}

}  // namespace

IPLookupMap::IPLookupMap()
    : m_insertV4Map(std::make_unique<ipV4Map_t>()),
      m_insertV6Map(std::make_unique<ipV6Map_t>()),
      m_lookupV4Map(std::make_shared<const ipV4Map_t>()),
      m_lookupV6Map(std::make_shared<const ipV6Map_t>()),
      m_generation(s_generations.fetch_add(1, std::memory_order_relaxed) + 1) {}

struct IPLookupMap::Snapshot {
  uint64_t generation = 0;
  std::shared_ptr<const ipV4Map_t> v4;
  std::shared_ptr<const ipV6Map_t> v6;
};

const IPLookupMap::Snapshot& IPLookupMap::Current() const {
  thread_local Snapshot mine;
  if (mine.generation != m_generation.load(std::memory_order_acquire)) {
    // SwapMaps changes the pointers and the generation under this same mutex, so the three values
    // copied here belong together and a relaxed load is enough.
    std::lock_guard<std::mutex> lock(m_lookupMutex);
    mine.v4 = m_lookupV4Map;
    mine.v6 = m_lookupV6Map;
    mine.generation = m_generation.load(std::memory_order_relaxed);
  }
  return mine;
}

IPLookupMap::~IPLookupMap() = default;

IPLookupMap* IPLookupMap::Itself() {
  IPLookupMap* map = s_myself.load(std::memory_order_acquire);
  if (map != nullptr) return map;
  std::lock_guard<std::mutex> lock(s_lifeMutex);
  // Another thread may have created the map between the first load and the lock.
  map = s_myself.load(std::memory_order_relaxed);
  if (map == nullptr) {
    s_owner = std::unique_ptr<IPLookupMap>(new IPLookupMap());
    map = s_owner.get();
    s_myself.store(map, std::memory_order_release);
  }
  return map;
}

void IPLookupMap::Shutdown() {
  std::lock_guard<std::mutex> lock(s_lifeMutex);
  s_myself.store(nullptr, std::memory_order_release);
  s_owner.reset();
}

void IPLookupMap::Insert(const IPv4Range& range) {
  if (range.numCats() == 0 || range.catList() == nullptr) return;
  categorySet_t set(range.catList(), range.catList() + range.numCats());
  // A closed interval with start above end is empty, while start equal to end holds one address.
  auto interval = boost::icl::closed_interval<uint32_t>(range.start(), range.end());
  if (boost::icl::is_empty(interval)) return;
  std::lock_guard<std::mutex> lock(m_insertMutex);
  m_insertV4Map->add(std::make_pair(interval, set));
}

void IPLookupMap::Insert(const IPv6Range& range) {
  if (range.numCats() == 0 || range.catList() == nullptr) return;
  categorySet_t set(range.catList(), range.catList() + range.numCats());
  auto interval = boost::icl::closed_interval<kxipranges::uint128_t>(kxipranges::Uint128FromHex(range.hexStart()),
                                                                     kxipranges::Uint128FromHex(range.hexEnd()));
  if (boost::icl::is_empty(interval)) return;
  std::lock_guard<std::mutex> lock(m_insertMutex);
  m_insertV6Map->add(std::make_pair(interval, set));
}

void IPLookupMap::ClearInsertMaps() {
  std::lock_guard<std::mutex> lock(m_insertMutex);
  m_insertV4Map->clear();
  m_insertV6Map->clear();
}

bool IPLookupMap::LookupIP(const IPv4Range& target, categoryVec_t& out) const {
  // The snapshot belongs to the calling thread, so a concurrent swap can't release the map while
  // Find reads it.
  return Find(Current().v4, target.start(), out);
}

bool IPLookupMap::LookupIP(const IPv6Range& target, categoryVec_t& out) const {
  return Find(Current().v6, kxipranges::Uint128FromHex(target.hexStart()), out);
}

void IPLookupMap::SwapMaps() {
  // The one place that holds both mutexes, insert before lookup; code that needs both must keep
  // this order.
  std::lock_guard<std::mutex> insertLock(m_insertMutex);
  std::shared_ptr<const ipV4Map_t> v4(std::move(m_insertV4Map));
  std::shared_ptr<const ipV6Map_t> v6(std::move(m_insertV6Map));
  m_insertV4Map = std::make_unique<ipV4Map_t>();
  m_insertV6Map = std::make_unique<ipV6Map_t>();
  std::lock_guard<std::mutex> lookupLock(m_lookupMutex);
  // The old maps go when the last lookup that holds them ends.
  m_lookupV4Map.swap(v4);
  m_lookupV6Map.swap(v6);
  // The release store pairs with the acquire load in Current() and comes after the new pointers
  // are in place.
  m_generation.store(s_generations.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}
