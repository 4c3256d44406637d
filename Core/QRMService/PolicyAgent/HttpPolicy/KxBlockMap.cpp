#include "KxBlockMap.h"

#include <cstring>
#include <mutex>

#include "Clock.h"
#include "KxQRMSvrIniParameters.h"
#include "SystemRandom.h"

namespace {

KxBlockMap s_masterMap;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Per process: bucket placement must not follow the ids' own bits.
std::uint64_t HashKey() {
  static const std::uint64_t key = KxBlockMap::RandomId();
  return key;
}

}  // namespace

std::size_t KxBlockMap::KeyedHash::operator()(std::uint64_t id) const {
  return static_cast<std::size_t>(Mix(id ^ HashKey()));
}

bool KxBlockMap::ConstantTimeEqual::operator()(std::uint64_t a, std::uint64_t b) const {
  // No early exit on the first differing bit.
  volatile std::uint64_t diff = a ^ b;
  return diff == 0;
}

std::uint64_t KxBlockMap::RandomId() {
  // Per-thread batches from the kernel's CSPRNG: no system call per entry.
  std::uint64_t word = 0;
  kstr::ThreadRandom(&word, sizeof word);
  return word;
}

KxBlockMap::KxBlockMap() = default;

KxBlockMap::~KxBlockMap() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  m_map.clear();
  m_timerList.clear();
}

KxBlockMap& KxBlockMap::Itself() { return s_masterMap; }

std::uint64_t KxBlockMap::DrawId() {
  if (m_hasIdSource) {
    idSource_t source;
    {
      std::lock_guard<KxCriticalSection> guard(m_lock);
      source = m_idSource;
    }
    if (source) return source();
  }
  return RandomId();
}

bool KxBlockMap::KeepSpare(map_t::node_type& node) {
  // Under m_lock the map's reference is the only way to the entry: when it
  // is also the only holder, no one can reach the entry any more.
  if (m_spare.size() >= s_maxSpare || !node.mapped().Unique()) return false;
  m_spare.push_back(std::move(node));
  return true;
}

KxBlockMap::blockEntryRef_t KxBlockMap::CreateBlockEntry(unsigned long& id) {
  std::uint64_t newId = DrawId();
  map_t::node_type dropped;  // released after the lock
  std::unique_lock<KxCriticalSection> guard(m_lock);
  // A live id is never issued twice; the CSPRNG draws again.
  while (newId == 0 || m_map.count(newId) != 0) {
    guard.unlock();
    newId = RandomId();
    guard.lock();
  }
  if (m_map.size() > s_maxMapSize) {
    // Records whose entry is already gone remove nothing; skip them so that
    // one live entry goes and the bound holds.
    while (!m_timerList.empty()) {
      const std::uint64_t oldest = m_timerList.front().id;
      m_timerList.pop_front();
      dropped = m_map.extract(oldest);
      if (dropped) {
        if (KeepSpare(dropped)) dropped = map_t::node_type();
        break;
      }
    }
  }
  blockEntryRef_t entry;
  if (!m_spare.empty()) {
    map_t::node_type node = std::move(m_spare.back());
    m_spare.pop_back();
    node.mapped()->Reset();
    node.key() = newId;
    entry = node.mapped();
    m_map.insert(std::move(node));
  } else {
    entry = blockEntryRef_t(new KxBlockEntry());
    m_map.emplace(newId, entry);
  }
  m_timerList.push_back(timer_t{kstr::Clock::Time(), newId});
  id = static_cast<unsigned long>(newId);
  guard.unlock();
  return entry;
}

KxBlockMap::blockEntryRef_t KxBlockMap::GetBlockEntry(unsigned long id) {
  if (id == 0) return blockEntryRef_t();
  std::lock_guard<KxCriticalSection> guard(m_lock);
  auto it = m_map.find(id);
  return it == m_map.end() ? blockEntryRef_t() : it->second;
}

void KxBlockMap::Cleanup() {
  std::vector<map_t::node_type> dropped;  // released after the lock
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const std::time_t timeout = KxQRMSvrIniParameters::getBlockMapTimeout();
  while (!m_timerList.empty()) {
    if (kstr::Clock::Time() - timeout < m_timerList.front().created) break;
    map_t::node_type node = m_map.extract(m_timerList.front().id);
    m_timerList.pop_front();
    if (node && !KeepSpare(node)) dropped.push_back(std::move(node));
  }
}

bool KxBlockMap::Clear() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const bool had = !m_map.empty();
  m_map.clear();
  m_spare.clear();
  // Stale records would hold up Cleanup behind them (a clock set back).
  m_timerList.clear();
  return had;
}

std::size_t KxBlockMap::Size() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  return m_map.size();
}

std::size_t KxBlockMap::Spares() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  return m_spare.size();
}

void KxBlockMap::SetIdSourceForTests(idSource_t source) {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  m_hasIdSource = static_cast<bool>(source);
  m_idSource = std::move(source);
}
