#ifndef KXBLOCKMAP_H
#define KXBLOCKMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "KxBlockEntry.h"
#include "KxCriticalSection.h"
#include "KxSmartPointer.h"

// The process-wide map of block entries by "kx-session" id, from library
// load to unload. The id is the only key a browser shows to act on an entry
// (continue, quota, overrides), so it is 64 bits from the kernel's CSPRNG,
// never 0; a guessed or forged id finds nothing, as an expired one does.
// Look-ups hash the id under a per-process random key and compare it in
// constant time, so their timing tells nothing about live ids.
// At most s_maxMapSize + 1 entries; Cleanup drops those BlockMapTimeout
// seconds old. Thread-safe; a removed entry lives on for its holders.
// A removed entry nobody else holds is kept, with its map node, and reset
// for a later CreateBlockEntry: under sustained load the entry that passes
// the bound becomes the new one, so a blocked request allocates nothing
// here. Cleanup keeps at most s_maxSpare such entries.
class KxBlockMap {
 public:
  struct timer_t {
    std::time_t created;
    std::uint64_t id;
  };
  typedef std::deque<timer_t> timeList_t;
  typedef KxSmartPointer<KxBlockEntry, DefaultReaper<KxBlockEntry> > blockEntryRef_t;
  struct KeyedHash {
    std::size_t operator()(std::uint64_t id) const;
  };
  struct ConstantTimeEqual {
    bool operator()(std::uint64_t a, std::uint64_t b) const;
  };
  typedef std::unordered_map<std::uint64_t, blockEntryRef_t, KeyedHash, ConstantTimeEqual> map_t;
  // Source of ids in place of the CSPRNG (tests); for 0 or an id in use
  // the CSPRNG draws again.
  typedef std::function<std::uint64_t()> idSource_t;

  static const std::uint32_t s_maxMapSize = 50000;
  static constexpr std::uint32_t s_maxSpare = 4096;

  KxBlockMap();
  virtual ~KxBlockMap();
  KxBlockMap(const KxBlockMap&) = delete;
  KxBlockMap& operator=(const KxBlockMap&) = delete;

  static KxBlockMap& Itself();

  // A new default entry under a new id written to `id`. Throws
  // kstr::SysException when the CSPRNG fails; nothing is made.
  blockEntryRef_t CreateBlockEntry(unsigned long& id);
  // The entry of `id`, or an empty reference.
  blockEntryRef_t GetBlockEntry(unsigned long id);
  // Removes the entries BlockMapTimeout seconds old or older.
  void Cleanup();
  // Removes every entry and the kept spares (creation records stay); true
  // when there was an entry.
  bool Clear();

  std::size_t Size();
  // Removed entries kept for reuse (tests).
  std::size_t Spares();
  // Tests: the next ids (null restores the CSPRNG).
  void SetIdSourceForTests(idSource_t source);

  // 64 bits from the kernel's CSPRNG, read in batches per thread so that an
  // entry costs no system call. Throws kstr::SysException on failure.
  static std::uint64_t RandomId();

 private:
  std::uint64_t DrawId();
  // Keeps `node` as a spare when nobody else holds its entry and there is
  // room; else leaves it to the caller to release after the lock.
  bool KeepSpare(map_t::node_type& node);

  timeList_t m_timerList;
  map_t m_map;
  std::vector<map_t::node_type> m_spare;  // guarded by m_lock
  KxCriticalSection m_lock;
  idSource_t m_idSource;  // guarded by m_lock; empty: RandomId
  std::atomic<bool> m_hasIdSource{false};
};

#endif
