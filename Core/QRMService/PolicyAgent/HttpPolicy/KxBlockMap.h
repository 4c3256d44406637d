#ifndef KXBLOCKMAP_H
#define KXBLOCKMAP_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>

#include "KxBlockEntry.h"
#include "KxCriticalSection.h"
#include "KxSmartPointer.h"

// The process-wide map of block entries by "kx-session" id, from library
// load to unload. Ids: a 24-bit sequence (1 .. 2^24-1, then 1 again) with
// one byte from the kernel's CSPRNG in bits 24-31, sign-extended to 64 bits.
// At most s_maxMapSize + 1 entries; Cleanup drops those BlockMapTimeout
// seconds old. Thread-safe; a removed entry lives on for its holders.
class KxBlockMap {
 public:
  struct timer_t {
    std::time_t created;
    std::uint64_t id;
  };
  typedef std::deque<timer_t> timeList_t;
  typedef KxSmartPointer<KxBlockEntry, DefaultReaper<KxBlockEntry> > blockEntryRef_t;
  typedef std::map<std::uint64_t, blockEntryRef_t> map_t;
  // Source of the id's random byte (tests).
  typedef std::function<unsigned char()> byteSource_t;

  static const std::uint32_t s_maxMapSize = 50000;

  KxBlockMap();
  virtual ~KxBlockMap();
  KxBlockMap(const KxBlockMap&) = delete;
  KxBlockMap& operator=(const KxBlockMap&) = delete;

  static KxBlockMap& Itself();

  // A new default entry under a new id written to `id`. Throws
  // kstr::SysException when no random byte can be had; nothing is made.
  blockEntryRef_t CreateBlockEntry(unsigned long& id);
  // The entry of `id`, or an empty reference.
  blockEntryRef_t GetBlockEntry(unsigned long id);
  // Removes the entries BlockMapTimeout seconds old or older.
  void Cleanup();
  // Removes every entry (creation records stay); true when there was one.
  bool Clear();

  std::size_t Size();
  // Tests: the next sequence number, and the random byte's source (null
  // restores the kernel's).
  void SetNextSequenceForTests(std::uint64_t next);
  void SetByteSourceForTests(byteSource_t source);

 private:
  unsigned char RandomByte();

  timeList_t m_timerList;
  map_t m_map;
  KxCriticalSection m_lock;
  std::uint64_t m_newID = 1;
  byteSource_t m_byteSource;  // guarded by m_lock; empty: the kernel's
};

#endif
