#ifndef KXBLOCKMAP_H
#define KXBLOCKMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "KxBlockEntry.h"
#include "KxCriticalSection.h"
#include "KxSmartPointer.h"
#include "KxThreadStripes.h"

// The process-wide map of block entries by "kx-session" id, from library
// load to unload. The id is the only key a browser shows to act on an entry
// (continue, quota, overrides), so it is 64 bits from the kernel's CSPRNG,
// never 0; a guessed or forged id finds nothing, as an expired one does.
// Look-ups hash the id under a per-process random key and compare it in
// constant time, so their timing tells nothing about live ids.
// At most s_maxMapSize + 1 entries; Cleanup drops those BlockMapTimeout
// seconds old. Thread-safe; a removed entry lives on for its holders.
// A removed entry nobody else holds is kept for a later CreateBlockEntry,
// which resets it after the lock: under sustained load the entry that passes the bound
// becomes the new one, so a blocked request allocates nothing here. Cleanup
// keeps at most s_maxSpare such entries.
// Entries leave only oldest first (at the bound and by age), so they sit in
// creation order in a ring of s_maxMapSize + 1 slots; an open-addressing
// index of ids to slots finds them. Both are allocated once, by the first
// entry, and never grow: placing an entry allocates nothing and touches a
// few cache lines.
class KxBlockMap {
 public:
  typedef KxSmartPointer<KxBlockEntry, DefaultReaper<KxBlockEntry> > blockEntryRef_t;
  struct KeyedHash {
    std::size_t operator()(std::uint64_t id) const;
  };
  struct ConstantTimeEqual {
    bool operator()(std::uint64_t a, std::uint64_t b) const;
  };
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
  // kstr::SysException when the CSPRNG fails; nothing is made. The entry is
  // in the map on return: a caller that fills it afterwards races the
  // block-page threads that find it by id (use NewBlockEntry and
  // AddBlockEntry instead).
  blockEntryRef_t CreateBlockEntry(unsigned long& id);
  // As above, aged from `created` (seconds since the epoch: a reading of
  // now the caller has just taken) instead of a reading of its own.
  blockEntryRef_t CreateBlockEntry(unsigned long& id, std::time_t created);
  // A default entry that is in no map yet: the caller fills it on its own
  // thread, then publishes it whole with AddBlockEntry. At the bound the
  // oldest entry goes, and becomes a new one when nobody holds it (the
  // thread's last AddBlockEntry set one aside, so this takes no map lock).
  blockEntryRef_t NewBlockEntry();
  // Places `entry` (from NewBlockEntry, filled, never added before) under a
  // new id written to `id`, aged from `created`. Whoever finds it by id sees
  // every write made before this call. Throws kstr::SysException when the
  // CSPRNG fails; nothing is placed.
  void AddBlockEntry(const blockEntryRef_t& entry, unsigned long& id, std::time_t created);
  // The entry of `id`, or an empty reference.
  blockEntryRef_t GetBlockEntry(unsigned long id);
  // Removes the entries BlockMapTimeout seconds old or older.
  void Cleanup();
  // Removes every entry and the kept spares; true when there was an entry.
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
  struct Slot {
    std::uint64_t id = 0;
    std::time_t created = 0;
    blockEntryRef_t entry;
  };
  // An index cell: id 0 is free (no entry has id 0).
  struct Cell {
    std::uint64_t id = 0;
    std::uint32_t slot = 0;
  };

  std::uint64_t DrawId();
  // The index cell of `id`, or the free cell where it would go.
  std::size_t FindCell(std::uint64_t id) const;
  // Frees `cell`, moving later cells of its probe run back into the gap.
  void EraseCell(std::size_t cell);
  // Takes the oldest entry out; its reference goes to the spares when
  // nobody else holds it and there is room, else to `dropped`, for the
  // caller to release after the lock.
  void DropOldest(blockEntryRef_t& dropped);

  std::vector<Slot> m_ring;   // guarded by m_lock; empty until the first entry
  static constexpr std::size_t kIndexCells = std::size_t{1} << 17;
  std::vector<Cell> m_index;  // guarded by m_lock; as m_ring
  // m_index's cells once allocated (they never move): for a prefetch
  // outside the lock, never read through.
  std::atomic<const Cell*> m_indexCells{nullptr};
  std::size_t m_oldest = 0;   // guarded by m_lock; slot of the oldest entry
  std::size_t m_size = 0;     // guarded by m_lock
  std::vector<blockEntryRef_t> m_spare;  // guarded by m_lock
  // One spare set aside per thread stripe by AddBlockEntry, which holds
  // m_lock anyway, for that thread's next NewBlockEntry: under sustained load
  // a blocked request takes m_lock once. Each under its own lock, never
  // taken with m_lock held.
  struct NextEntry {
    std::mutex lock;
    blockEntryRef_t entry;
  };
  KxThreadStripes<NextEntry> m_next;
  KxCriticalSection m_lock;
  idSource_t m_idSource;  // guarded by m_lock; empty: RandomId
  std::atomic<bool> m_hasIdSource{false};
};

#endif
