/*
 * Serves bytes of a file by offset through a cache of fixed-size blocks, read and deciphered on
 * demand. A Reference stands on one block and moves inside it; past its end GetAt finds or reads
 * the next. Blocks are counted while referenced, and at zero they wait on an LRU list until
 * CleanupLocked needs their room. When the whole file fits the memory limit, counting and eviction
 * are off. m_lock guards changes to the table, the list and the memory total, m_fileLock the file;
 * code that needs both takes m_lock first.
 */
#include "KxMappedMemoryManager.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>

#include "KxDBException.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxStdMutexDestroy.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

// ---- Reference ----

KxMappedMemoryManager::Reference::Reference(const Reference& other)
    : m_manager(other.m_manager),
      m_ptr(other.m_ptr),
      m_localOffset(other.m_localOffset),
      m_globalOffset(other.m_globalOffset) {
  // A copy is one more user of the block and must be counted, or the block could be freed while
  // the copy still stands on it.
  if (m_ptr) m_manager->AddReference(*this);
}

KxMappedMemoryManager::Reference& KxMappedMemoryManager::Reference::operator=(const Reference& other) {
  if (this == &other) return *this;
  // The copy takes its count before the move drops the old block, so a block shared by both sides
  // never falls to zero in between.
  Reference copy(other);
  *this = std::move(copy);
  return *this;
}

KxMappedMemoryManager::Reference::Reference(Reference&& other) noexcept
    : m_manager(other.m_manager),
      m_ptr(other.m_ptr),
      m_localOffset(other.m_localOffset),
      m_globalOffset(other.m_globalOffset) {
  // The count passes to the new owner unchanged. Clearing the source keeps its destructor from
  // giving the same count back twice.
  other.m_ptr = nullptr;
  other.m_localOffset = other.m_globalOffset = 0;
}

KxMappedMemoryManager::Reference& KxMappedMemoryManager::Reference::operator=(Reference&& other) noexcept {
  if (this == &other) return *this;
  Release();
  m_manager = other.m_manager;
  m_ptr = other.m_ptr;
  m_localOffset = other.m_localOffset;
  m_globalOffset = other.m_globalOffset;
  other.m_ptr = nullptr;
  other.m_localOffset = other.m_globalOffset = 0;
  return *this;
}

KxMappedMemoryManager::Reference::~Reference() { Release(); }

void KxMappedMemoryManager::Reference::Release() {
  if (m_ptr) m_manager->RemoveReference(*this);
  m_ptr = nullptr;
  m_localOffset = 0;
  m_globalOffset = 0;
}

unsigned char KxMappedMemoryManager::Reference::operator*() const {
  if (!m_ptr) {
    throw KxDBException("dereference of null pointer from KxMappedMemoryManager::Reference::operator*()");
  }
  // Cached bytes stay in toggled form. Only this copy is turned back, using the byte's offset in
  // the block, which matches the toggle from offset 0 in ReadBlock.
  unsigned char c = m_ptr->data[m_localOffset];
  m_manager->m_obfuscator.Toggle(&c, 1, m_localOffset);
  return c;
}

KxMappedMemoryManager::Reference& KxMappedMemoryManager::Reference::operator++() { return *this += 1; }

KxMappedMemoryManager::Reference& KxMappedMemoryManager::Reference::operator+=(std::uint64_t n) {
  if (!m_ptr) return *this;
  // Added in 64 bits so that a large step can't wrap around to a small offset. With 64-byte
  // blocks, block start 64, offset 60 and n = 8 give 68, past the block; GetAt(132) then moves to
  // block 128, offset 4.
  std::uint64_t local = static_cast<std::uint64_t>(m_localOffset) + n;
  if (local < m_ptr->validSize) {
    m_localOffset = static_cast<std::uint32_t>(local);
    return *this;
  }
  m_manager->GetAt(static_cast<std::uint64_t>(m_globalOffset) + local, *this);
  return *this;
}

// Stepping past the end of the file makes the reference null, so a value that is cut short throws
// at its first absent byte, with the earlier bytes already in out. A value that ends exactly at
// the end of the file succeeds and leaves the reference null.
void KxMappedMemoryManager::Reference::GetValue(unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!m_ptr) throw KxDBException("Not enough data to getValue in KxMappedMemoryManager::Reference::GetValue()");
    out[i] = **this;
    ++*this;
  }
}

// ---- manager ----

KxMappedMemoryManager::KxMappedMemoryManager()
    : m_cipher(m_key.GetKey(), m_key.GetLength()), m_logger("FilteringService.Database.MemMap") {}

KxMappedMemoryManager::~KxMappedMemoryManager() {
  try {
    Close();
  } catch (...) {
  }
  // Map holds both: a manager later built at this address (on the stack)
  // must not inherit their lock order under ThreadSanitizer.
  KxDestroyStdMutex(m_lock);
  KxDestroyStdMutex(m_fileLock);
}

void KxMappedMemoryManager::Map(const std::string& name, unsigned int blockSize, unsigned int maxMemory,
                                bool encrypted, bool obfuscate) {
  // These settings outlive Close, and the shorter Map overload works with whatever was set last.
  m_blockSize = blockSize == 0 ? s_defaultBlockSize : blockSize;
  m_maxMemory = maxMemory;
  Map(name, encrypted, obfuscate);
}

void KxMappedMemoryManager::Map(const std::string& name, bool encrypted, bool obfuscate) {
  Guard lock(m_lock);
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxMappedMemoryManager::Map: file " << name << " encrypted " << (encrypted ? 1 : 0) << " obfuscate "
                                               << (obfuscate ? 1 : 0));
  if (m_mapped) {
    DIAG_LOG(m_logger, LV_ERROR, "File is already mapped");
    throw KxDBException("File is already mapped");
  }
  if (!KxFileSystem::Exists(KxPath(name))) {
    DIAG_LOG(m_logger, LV_DEBUG, "File does not exist");
    throw KxDBException("File does not exist");
  }
  bool outOfMemory = false;
  try {
    // Set before the steps that can fail. After an exception from here on, Close has to run before
    // Map is accepted again.
    m_mapped = true;
    m_filename = name;
    std::uint64_t size = KxFileSystem::GetFileSize(KxPath(name));
    // Positions and block offsets are kept in 32 bits.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      throw KxException("File too large to map: " + name + " (" + std::to_string(size) + " bytes)");
    }
    m_fileSize = static_cast<unsigned int>(size);
    // Blocks are deciphered one at a time, so each must begin and end on an 8-byte boundary: 60
    // becomes 64, and 64 stays.
    if (encrypted) m_blockSize = (m_blockSize + 7) / 8 * 8;
    Guard fileLock(m_fileLock);
    m_file.Open(KxPath(name), "rb");
    m_encrypted = encrypted;
    // One entry per block, with the division rounded down plus one: 100 bytes in 64-byte blocks
    // need 2 entries. 128 bytes get 3, of which the last stays empty.
    const size_t entries = m_fileSize / m_blockSize + 1;
    try {
      // Built at full size and swapped in, so no entry is moved and a failed allocation leaves
      // m_map as it was.
      std::vector<MapEntry_t> table(entries);
      m_map.swap(table);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
    if (!outOfMemory) {
      m_memoryUsed = entries * sizeof(MapEntry_t);
      const size_t capacity = std::min<size_t>(m_maxMemory / m_blockSize + 1, entries);
      m_lruList = std::make_unique<LRUList_t>();
      m_lruList->Reserve(capacity);
      m_memoryUsed += m_lruList->GetMemoryUsed();
      const std::uint64_t blocks = (static_cast<std::uint64_t>(m_fileSize) + m_blockSize - 1) / m_blockSize;
      // Counts the table, the list and every block with its header. If the total is within the
      // limit, nothing will ever have to be evicted, and references can go uncounted.
      m_neverEvicts = m_memoryUsed + blocks * (s_blockHeaderSize + m_blockSize) <= m_maxMemory;
      DIAG_LOG(m_logger, LV_DEBUG,
               "KxMappedMemoryManager::Map: file size " << m_fileSize << " map size " << entries << " memory used "
                                                        << m_memoryUsed << " max LRU size " << capacity);
      m_obfuscator.SetObfuscate(obfuscate);
    }
  } catch (const KxException& e) {
    DIAG_LOG(m_logger, LV_ERROR, "KxException: " << e.what());
    throw KxDBException(e.what());
  }
  if (outOfMemory) {
    DIAG_LOG(m_logger, LV_ERROR, "Out of memory error. Check the available swap space.");
    throw KxDBException("Out of memory error. Check the available swap space.");
  }
}

// Needs m_lock. Does nothing for an empty entry or a block still in use; otherwise it takes the
// block off the list, returns its share of the memory total and frees it.
void KxMappedMemoryManager::DeleteEntryLocked(size_t index) {
  MapEntry_t& e = m_map[index];
  CachedBlock* block = e.first.load(std::memory_order_relaxed);
  // Acquire pairs with the releases of the lock-free decrements, so every
  // reader's last use of the block comes before its deletion.
  if (!block || block->refCount.load(std::memory_order_acquire) != 0) return;
  if (e.second) {
    m_lruList->erase(e.second);
    e.second = nullptr;
  }
  m_memoryUsed -= s_blockHeaderSize + m_blockSize;
  std::unique_ptr<CachedBlock> doomed(e.first.exchange(nullptr, std::memory_order_relaxed));
}

// Needs m_lock. Drops the least recently released blocks until one more fits. Blocks in use aren't
// on the list, so when all are in use the loop ends with the limit exceeded rather than failing.
void KxMappedMemoryManager::CleanupLocked() {
  while (m_memoryUsed + m_blockSize + s_blockHeaderSize > m_maxMemory && !m_lruList->empty()) {
    size_t index = m_lruList->back() / m_blockSize;
    m_lruList->pop_back();
    // The node is already gone; without this DeleteEntryLocked would erase it a second time.
    m_map[index].second = nullptr;
    DeleteEntryLocked(index);
  }
}

unsigned int KxMappedMemoryManager::ReleaseLocked(CachedBlock* block, std::uint32_t position) {
  if (m_neverEvicts) return 0;
  // Even under m_lock other threads may change a count above 1 without the lock, hence the
  // exchange loop. After it, count holds the value from before the decrement.
  std::uint32_t count = block->refCount.load(std::memory_order_relaxed);
  do {
    if (count == 0) return 0;
  } while (!block->refCount.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                  std::memory_order_relaxed));
  if (count > 1) return count - 1;
  size_t index = position / m_blockSize;
  // The position is trusted only if the table still holds this very block there.
  if (index >= m_map.size() || m_map[index].first.load(std::memory_order_relaxed) != block) return 0;
  // The last user has left: the block goes to the front, as the most recently used, or is freed at
  // once when the list has no room.
  if (!m_lruList->IsFull()) {
    m_map[index].second = m_lruList->push_front(position);
  } else {
    DeleteEntryLocked(index);
  }
  return 0;
}

// Needs m_lock, which keeps an idle block from being evicted between the count and its removal
// from the list. Only the first user finds the block listed.
void KxMappedMemoryManager::TakeLocked(CachedBlock* block, std::uint32_t position) {
  if (m_neverEvicts || block->refCount.fetch_add(1, std::memory_order_relaxed) != 0) return;
  MapEntry_t& e = m_map[position / m_blockSize];
  if (e.second) {
    m_lruList->erase(e.second);
    e.second = nullptr;
  }
}

unsigned int KxMappedMemoryManager::AddReference(Reference& ref) {
  CachedBlock* block = ref.m_ptr;
  if (!block || m_neverEvicts) return 0;
  // Only the 0 -> 1 step takes the block off the list.
  std::uint32_t count = block->refCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (block->refCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return count + 1;
  }
  Guard lock(m_lock);
  TakeLocked(block, ref.m_globalOffset);
  return block->refCount.load(std::memory_order_relaxed);
}

unsigned int KxMappedMemoryManager::RemoveReference(Reference& ref) {
  if (!ref.m_ptr) return 0;
  return Release(ref.m_ptr, ref.m_globalOffset);
}

unsigned int KxMappedMemoryManager::Release(CachedBlock* block, std::uint32_t position) {
  if (m_neverEvicts) return 0;
  // Only the 1 -> 0 step lists or frees the block.
  std::uint32_t count = block->refCount.load(std::memory_order_relaxed);
  for (;;) {
    if (count == 0) return 0;
    if (count == 1) break;
    if (block->refCount.compare_exchange_weak(count, count - 1, std::memory_order_release, std::memory_order_relaxed)) {
      return count - 1;
    }
  }
  // The count may have risen since it was read, so ReleaseLocked looks at it again under the lock.
  Guard lock(m_lock);
  return ReleaseLocked(block, position);
}

unsigned int KxMappedMemoryManager::GetReferenceCount(const Reference& ref) {
  if (!ref.m_ptr) return 0;
  return ref.m_ptr->refCount.load(std::memory_order_relaxed);
}

void KxMappedMemoryManager::Get(unsigned int position, Reference& ref) { GetAt(position, ref); }

KxMappedMemoryManager::Reference KxMappedMemoryManager::Get(unsigned int position) {
  Reference ref;
  GetAt(position, ref);
  return ref;
}

void KxMappedMemoryManager::ReadBlock(std::uint32_t position, CachedBlock& block) {
  Guard fileLock(m_fileLock);
  m_file.Seek(position, SEEK_SET);
  size_t got = 0;
  char* data = reinterpret_cast<char*>(block.data.get());
  // A read may return less than asked for, so it repeats until the block is full or the file ends.
  // The last block is usually short, and validSize records how far its bytes reach.
  while (got < m_blockSize) {
    ssize_t n = m_file.Read(data + got, m_blockSize - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0 && m_encrypted) m_cipher.DecryptBuffer(block.data.get(), got);
  // The bytes must be deciphered first, because toggling is the outer layer that operator* takes
  // off.
  m_obfuscator.Toggle(block.data.get(), got, 0);
  block.validSize = static_cast<std::uint32_t>(got);
}

void KxMappedMemoryManager::GetAt(std::uint64_t position, Reference& ref) {
  if (ref.m_manager != this) {
    ref.Release();
    ref.m_manager = this;
  }
  // Any position at or past the end gives a null reference, not an exception; callers see the end
  // of the file this way.
  if (position >= m_fileSize) {
    ref.Release();
    return;
  }
  const std::uint32_t pos = static_cast<std::uint32_t>(position);
  const std::uint32_t base = pos - pos % m_blockSize;
  // Same block: only the offset changes, with no lock, no counting and no entry in the cache
  // statistics.
  if (ref.m_ptr && ref.m_globalOffset == base) {
    ref.m_localOffset = pos - base;
    return;
  }
  const size_t index = base / m_blockSize;
  if (m_neverEvicts) {
    // Nothing is freed before Close, so blocks are not counted: a lookup
    // writes nothing that other lookups read.
    ref.m_ptr = nullptr;
    ref.m_globalOffset = base;
    ref.m_localOffset = pos - base;
    // Acquire pairs with the release store at the end of this method, so a block seen here is
    // completely filled. The table is read without a lock, so Map and Close must not run beside
    // lookups.
    if (CachedBlock* cached = m_map[index].first.load(std::memory_order_acquire)) {
      ref.m_ptr = cached;
      m_cacheStatistics.Count(true);
      return;
    }
  }
  {
    Guard lock(m_lock);
    // The old block is given up before the cleanup, which may then evict it to make room for the
    // new one.
    if (ref.m_ptr) ReleaseLocked(ref.m_ptr, ref.m_globalOffset);
    ref.m_ptr = nullptr;
    ref.m_globalOffset = base;
    ref.m_localOffset = pos - base;
    if (CachedBlock* cached = m_map[index].first.load(std::memory_order_relaxed)) {
      ref.m_ptr = cached;
      TakeLocked(cached, base);
      m_cacheStatistics.Count(true);
      return;
    }
    m_cacheStatistics.Count(false);
    CleanupLocked();
    // Two threads that miss the same block at once each count a fault, though only one copy is
    // kept.
    m_pageFaults.fetch_add(1, std::memory_order_relaxed);
  }
  auto block = std::make_unique<CachedBlock>();
  block->data = std::make_unique_for_overwrite<unsigned char[]>(m_blockSize);
  try {
    // m_lock isn't held during the read, so lookups of cached blocks go on while this thread waits
    // for the disk.
    ReadBlock(base, *block);
  } catch (...) {
    // m_ptr is already null here; with the offsets cleared the caller is left with an ordinary
    // null reference.
    ref.m_globalOffset = ref.m_localOffset = 0;
    throw;
  }
  block->refCount.store(m_neverEvicts ? 0 : 1, std::memory_order_relaxed);
  Guard lock(m_lock);
  MapEntry_t& entry = m_map[index];
  // The copy read here is freed on return and never enters the memory total.
  if (CachedBlock* raced = entry.first.load(std::memory_order_relaxed)) {
    // Another thread read the same block meanwhile: stand on its copy.
    ref.m_ptr = raced;
    TakeLocked(raced, base);
    return;
  }
  ref.m_ptr = block.get();
  entry.first.store(block.release(), std::memory_order_release);
  m_memoryUsed += s_blockHeaderSize + m_blockSize;
}

// Page faults and cache statistics are kept, so they add up over several mappings.
void KxMappedMemoryManager::Close() {
  Guard lock(m_lock);
  m_map.clear();
  m_lruList.reset();
  m_memoryUsed = 0;
  m_mapped = false;
  m_neverEvicts = false;
  Guard fileLock(m_fileLock);
  m_file.Close();
}

void KxMappedMemoryManager::CloseRenameAndReopen(const std::string& from, const std::string& to) {
  // Holding m_fileLock makes a cache miss wait until the file is open again. Blocks and table
  // stay, since a move changes the name and not the contents.
  Guard fileLock(m_fileLock);
  m_file.Close();
  try {
    KxFileSystem::Move(KxPath(from), KxPath(to));
  } catch (const KxFileException&) {
    DIAG_LOG(m_logger, LV_ERROR, "KxFileException: Could not move file: " << from << " to " << to);
    throw;
  }
  m_file.Open(KxPath(to), "rb");
}

void KxMappedMemoryManager::PrintSelf(std::ostream& stream, PrintSelfLevel) {
  Guard lock(m_lock);
  const std::streamsize oldPrecision = stream.precision();
  const std::ios_base::fmtflags oldFlags = stream.flags();
  stream.unsetf(std::ios_base::floatfield);
  const double maxMiB = m_maxMemory / 1048576.0;
  const double usedMiB = static_cast<double>(m_memoryUsed) / 1048576.0;
  // Precision counts significant digits here, so it grows with the size to keep two decimals:
  // 3.14159 prints as 3.14 and 12.346 as 12.35. This needs the float format cleared above, as in
  // fixed format it would count decimals.
  const int usedDigits = usedMiB < 1 ? 2 : usedMiB < 10 ? 3 : usedMiB < 100 ? 4 : usedMiB < 1000 ? 5 : 6;
  stream << "Max Memory: " << std::setprecision(4) << maxMiB << " MB ";
  stream << "Memory Used: " << std::setprecision(usedDigits) << usedMiB << " MB ";
  stream << "Page Faults: " << m_pageFaults.load(std::memory_order_relaxed);
  std::uint32_t hits, requests;
  m_cacheStatistics.Get(hits, requests);
  if (requests > 0) {
    stream << " Cache Hits: " << hits << " Cache Requests: " << requests << " Cache Hit Ratio: " << std::setprecision(4)
           << (hits * 100.0 / requests);
  } else {
    stream << " Cache Hit Ratio: 0.0";
  }
  stream.precision(oldPrecision);
  stream.flags(oldFlags);
}

std::uint64_t KxMappedMemoryManager::GetMemoryUsed() {
  Guard lock(m_lock);
  return m_memoryUsed;
}

std::uint64_t KxMappedMemoryManager::GetPageFaults() { return m_pageFaults.load(std::memory_order_relaxed); }

unsigned int KxMappedMemoryManager::GetCacheHits() {
  std::uint32_t hits, requests;
  m_cacheStatistics.Get(hits, requests);
  return hits;
}

unsigned int KxMappedMemoryManager::GetCacheRequests() {
  std::uint32_t hits, requests;
  m_cacheStatistics.Get(hits, requests);
  return requests;
}

void KxMappedMemoryManager::SetCacheStatisticsForTesting(unsigned int hits, unsigned int requests) {
  m_cacheStatistics.Set(hits, requests);
}
