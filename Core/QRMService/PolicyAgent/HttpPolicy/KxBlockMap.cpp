#include "KxBlockMap.h"

#include <mutex>

#include "Clock.h"
#include "KxQRMSvrIniParameters.h"
#include "SystemRandom.h"

namespace {
KxBlockMap s_masterMap;
}  // namespace

KxBlockMap::KxBlockMap() = default;

KxBlockMap::~KxBlockMap() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  m_map.clear();
  m_timerList.clear();
}

KxBlockMap& KxBlockMap::Itself() { return s_masterMap; }

unsigned char KxBlockMap::RandomByte() {
  byteSource_t source;
  {
    std::lock_guard<KxCriticalSection> guard(m_lock);
    source = m_byteSource;
  }
  if (source) return source();
  unsigned char byte = 0;
  kstr::ThreadRandom(&byte, 1);
  return byte;
}

KxBlockMap::blockEntryRef_t KxBlockMap::CreateBlockEntry(unsigned long& id) {
  // The id is the only key to the entry: its random byte must not be
  // guessable, so it comes from the kernel's CSPRNG (in per-thread batches),
  // not from rand().
  const std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint32_t>(RandomByte()) << 24);
  const std::uint64_t widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(high));
  blockEntryRef_t entry(new KxBlockEntry());
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const std::uint64_t sequence = m_newID;
  m_newID = m_newID + 1 < (1u << 24) ? m_newID + 1 : 1;
  const std::uint64_t newId = sequence | widened;
  if (m_map.size() > s_maxMapSize) {
    // Records left by Clear remove nothing; skip them so that one live entry
    // goes and the bound holds.
    while (!m_timerList.empty()) {
      const std::uint64_t oldest = m_timerList.front().id;
      m_timerList.pop_front();
      if (m_map.erase(oldest) > 0) break;
    }
  }
  m_map.emplace(newId, entry);
  m_timerList.push_back(timer_t{kstr::Clock::Time(), newId});
  id = static_cast<unsigned long>(newId);
  return entry;
}

KxBlockMap::blockEntryRef_t KxBlockMap::GetBlockEntry(unsigned long id) {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  auto it = m_map.find(id);
  return it == m_map.end() ? blockEntryRef_t() : it->second;
}

void KxBlockMap::Cleanup() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const std::time_t timeout = KxQRMSvrIniParameters::getBlockMapTimeout();
  while (!m_timerList.empty()) {
    if (kstr::Clock::Time() - timeout < m_timerList.front().created) break;
    m_map.erase(m_timerList.front().id);
    m_timerList.pop_front();
  }
}

bool KxBlockMap::Clear() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  const bool had = !m_map.empty();
  m_map.clear();
  return had;
}

std::size_t KxBlockMap::Size() {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  return m_map.size();
}

void KxBlockMap::SetNextSequenceForTests(std::uint64_t next) {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  m_newID = next;
}

void KxBlockMap::SetByteSourceForTests(byteSource_t source) {
  std::lock_guard<KxCriticalSection> guard(m_lock);
  m_byteSource = std::move(source);
}
