#include "KxBlockMap.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "Clock.h"
#include "KxQRMSvrIniParameters.h"
#include "SecretsEqual.h"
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
  return kstr::SecretsEqual(&a, &b, sizeof a);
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
  m_ring.clear();
  m_spare.clear();
  for (NextEntry& next : m_next) next.entry = blockEntryRef_t();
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

std::size_t KxBlockMap::FindCell(std::uint64_t id) const {
  const std::size_t mask = m_index.size() - 1;
  std::size_t cell = KeyedHash()(id) & mask;
  while (m_index[cell].id != 0 && !ConstantTimeEqual()(m_index[cell].id, id)) cell = (cell + 1) & mask;
  return cell;
}

void KxBlockMap::EraseCell(std::size_t hole) {
  // Linear probing without tombstones: a later cell of the run moves into
  // the hole when its home is not between the hole and itself.
  const std::size_t mask = m_index.size() - 1;
  for (std::size_t next = (hole + 1) & mask; m_index[next].id != 0; next = (next + 1) & mask) {
    const std::size_t home = KeyedHash()(m_index[next].id) & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      m_index[hole] = m_index[next];
      hole = next;
    }
  }
  m_index[hole] = Cell();
}

void KxBlockMap::DropOldest(blockEntryRef_t& dropped) {
  Slot& slot = m_ring[m_oldest];
  EraseCell(FindCell(slot.id));
  slot.id = 0;
  // Under m_lock the map's reference is the only way to the entry: when it
  // is also the only holder, no one can reach the entry any more.
  if (m_spare.size() < s_maxSpare && slot.entry.Unique()) m_spare.push_back(std::move(slot.entry));
  else dropped = std::move(slot.entry);
  m_oldest = (m_oldest + 1) % m_ring.size();
  --m_size;
}

KxBlockMap::blockEntryRef_t KxBlockMap::CreateBlockEntry(unsigned long& id) {
  return CreateBlockEntry(id, kstr::Clock::Time());
}

KxBlockMap::blockEntryRef_t KxBlockMap::CreateBlockEntry(unsigned long& id, std::time_t created) {
  blockEntryRef_t entry = NewBlockEntry();
  AddBlockEntry(entry, id, created);
  return entry;
}

KxBlockMap::blockEntryRef_t KxBlockMap::NewBlockEntry() {
  blockEntryRef_t entry;
  {
    NextEntry& next = m_next.Mine();
    std::lock_guard<std::mutex> guard(next.lock);
    entry = std::move(next.entry);
  }
  if (entry) {
    entry->Reset();  // a spare: in no map, and no holder can reach it
    return entry;
  }
  blockEntryRef_t dropped;  // released after the lock
  {
    std::lock_guard<KxCriticalSection> guard(m_lock);
    // The entry that passes the bound goes now, so that it is the spare taken
    // here: under sustained load a blocked request allocates nothing.
    if (m_size > s_maxMapSize) DropOldest(dropped);
    if (!m_spare.empty()) {
      entry = std::move(m_spare.back());
      m_spare.pop_back();
    }
  }
  // Reset outside the lock, which every blocked request takes: a spare is
  // in no map, and no holder can reach it.
  if (entry) entry->Reset();
  else entry = blockEntryRef_t(new KxBlockEntry());
  return entry;
}

void KxBlockMap::AddBlockEntry(const blockEntryRef_t& entry, unsigned long& id, std::time_t created) {
  // At most one cell per entry in use: short probe runs.
  static_assert(kIndexCells >= 2 * (s_maxMapSize + 1), "index too full");
  std::uint64_t newId = DrawId();
  // The new id's index cell is fetched before the lock, not while every
  // other blocked request waits for it.
  if (const Cell* index = m_indexCells.load(std::memory_order_acquire)) {
    __builtin_prefetch(&index[KeyedHash()(newId) & (kIndexCells - 1)]);
  }
  NextEntry& next = m_next.Mine();
  bool wantNext = false;
  {
    std::lock_guard<std::mutex> nextGuard(next.lock);
    wantNext = !next.entry;
  }
  blockEntryRef_t forNext;  // set aside after the lock
  blockEntryRef_t dropped;  // released after the lock
  std::unique_lock<KxCriticalSection> guard(m_lock);
  if (m_ring.empty()) {
    m_ring.resize(s_maxMapSize + 1);
    m_index.resize(kIndexCells);
    m_spare.reserve(s_maxSpare);
    m_indexCells.store(m_index.data(), std::memory_order_release);
  }
  // A live id is never issued twice; the CSPRNG draws again.
  while (newId == 0 || m_index[FindCell(newId)].id != 0) {
    guard.unlock();
    newId = RandomId();
    guard.lock();
  }
  if (m_size > s_maxMapSize) DropOldest(dropped);
  const std::size_t at = (m_oldest + m_size) % m_ring.size();
  Slot& slot = m_ring[at];
  slot.id = newId;
  slot.created = created;
  slot.entry = entry;
  // Found after the drop: erasing a cell moves others.
  m_index[FindCell(newId)] = Cell{newId, static_cast<std::uint32_t>(at)};
  ++m_size;
  id = static_cast<unsigned long>(newId);
  if (wantNext && !m_spare.empty()) {
    forNext = std::move(m_spare.back());
    m_spare.pop_back();
  }
  guard.unlock();
  if (forNext) {
    std::lock_guard<std::mutex> nextGuard(next.lock);
    if (!next.entry) next.entry = std::move(forNext);
  }
}

KxBlockMap::blockEntryRef_t KxBlockMap::GetBlockEntry(unsigned long id) {
  if (id == 0) return blockEntryRef_t();
  std::lock_guard<KxCriticalSection> guard(m_lock);
  if (m_size == 0) return blockEntryRef_t();
  const Cell& cell = m_index[FindCell(id)];
  return cell.id == 0 ? blockEntryRef_t() : m_ring[cell.slot].entry;
}

void KxBlockMap::Cleanup() {
  std::vector<blockEntryRef_t> dropped;  // released after the lock
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const std::time_t timeout = KxQRMSvrIniParameters::getBlockMapTimeout();
  while (m_size != 0) {
    if (kstr::Clock::Time() - timeout < m_ring[m_oldest].created) break;
    blockEntryRef_t gone;
    DropOldest(gone);
    if (gone) dropped.push_back(std::move(gone));
  }
}

bool KxBlockMap::Clear() {
  std::vector<blockEntryRef_t> dropped;  // released after the lock
  for (NextEntry& next : m_next) {
    std::lock_guard<std::mutex> nextGuard(next.lock);
    if (next.entry) dropped.push_back(std::move(next.entry));
  }
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const bool had = m_size != 0;
  for (; m_size != 0; --m_size, m_oldest = (m_oldest + 1) % m_ring.size()) {
    Slot& slot = m_ring[m_oldest];
    // Cell by cell rather than the whole index: a few entries (tests, a
    // fuzz input) should not cost a pass over 2 MiB.
    EraseCell(FindCell(slot.id));
    slot.id = 0;
    dropped.push_back(std::move(slot.entry));
  }
  m_oldest = 0;
  dropped.insert(dropped.end(), std::make_move_iterator(m_spare.begin()), std::make_move_iterator(m_spare.end()));
  m_spare.clear();
  return had;
}

std::size_t KxBlockMap::Size() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  return m_size;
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
