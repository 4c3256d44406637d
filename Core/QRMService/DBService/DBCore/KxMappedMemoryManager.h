#ifndef KXMAPPEDMEMORYMANAGER_H
#define KXMAPPEDMEMORYMANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxBlowfishCipher.h"
#include "KxCacheStatistics.h"
#include "KxDBLinkedList.h"
#include "KxEncryptionKey.h"
#include "KxFile.h"
#include "KxLogger.h"
#include "KxMemoryObfuscation.h"
#include "KxPrintSelf.h"

// Random access to one file (the database or an index file) through a cache
// of fixed-size blocks within a memory limit. A block is read (and
// deciphered) on first access, kept while a Reference stands on it, then
// kept on a least-recently-released list, and freed when the limit needs
// room; blocks a Reference stands on are never freed, so the limit can be
// exceeded while many References hold blocks. Cached bytes stay scrambled
// in memory and are unscrambled on the way out.
//
// Threads: any number of lookups may Get at once, each with its own
// References; Map, Close and CloseRenameAndReopen must not overlap them. No
// Reference may outlive the manager or stand on a block when it is closed.
// Reference counts and statistics are atomics. When the whole file fits in
// the limit, nothing can ever be evicted and the list has no effect, so only
// reading a block takes the lock, and blocks are not counted at all (a
// lookup then writes no shared memory but its statistics stripe). Otherwise moving to another block takes
// it, and so do a count's 0 -> 1 and 1 -> 0 steps (they change the list).
// Positions and sizes are 32-bit: files of 4 GiB and more are refused.
class KxMappedMemoryManager : public KxPrintSelf {
 public:
  struct CachedBlock {
    std::atomic<std::uint32_t> refCount{0};
    std::uint32_t validSize = 0;
    std::unique_ptr<unsigned char[]> data;
  };

  // A cursor over the mapped file; copyable (a copy takes its own hold on
  // the block). Not shared between threads.
  class Reference {
   public:
    Reference() = default;
    Reference(const Reference& other);
    Reference& operator=(const Reference& other);
    Reference(Reference&& other) noexcept;
    Reference& operator=(Reference&& other) noexcept;
    ~Reference();

    // The byte at the cursor. KxDBException (code 0) "dereference of null
    // pointer from KxMappedMemoryManager::Reference::operator*()" when the
    // cursor stands on no block.
    unsigned char operator*() const;
    // Advance; crossing the end of the block moves to the next one, or leaves
    // the cursor empty at the end of the file. An empty cursor stays put.
    Reference& operator++();
    Reference& operator+=(std::uint64_t n);
    // `n` bytes in file order, advancing. KxDBException (code 0) "Not enough
    // data to getValue in KxMappedMemoryManager::Reference::GetValue()" when
    // the cursor runs empty first.
    void GetValue(unsigned char* out, size_t n);

    bool IsNull() const { return m_ptr == nullptr; }
    std::uint32_t GetPosition() const { return m_globalOffset + m_localOffset; }
    std::uint32_t GetValidSize() const { return m_ptr ? m_ptr->validSize : 0; }
    std::uint32_t GetLocalOffset() const { return m_localOffset; }
    std::uint32_t GetGlobalOffset() const { return m_globalOffset; }
    KxMappedMemoryManager* GetManager() const { return m_manager; }
    // Lets go of the block; the cursor is empty afterwards.
    void Release();

   private:
    friend class KxMappedMemoryManager;
    KxMappedMemoryManager* m_manager = nullptr;
    CachedBlock* m_ptr = nullptr;
    std::uint32_t m_localOffset = 0;
    std::uint32_t m_globalOffset = 0;
  };

  typedef KxDBLinkedList<unsigned int> LRUList_t;
  // One table slot: the cached block (owned; published atomically so that
  // hits can read it without the lock) and its list node while listed.
  struct MapEntry_t {
    MapEntry_t() = default;
    MapEntry_t(const MapEntry_t&) = delete;
    MapEntry_t& operator=(const MapEntry_t&) = delete;
    ~MapEntry_t() { std::unique_ptr<CachedBlock> doomed(first.load(std::memory_order_relaxed)); }

    std::atomic<CachedBlock*> first{nullptr};
    LRUList_t::Node second = nullptr;
  };

  static const unsigned int s_defaultBlockSize = 512;
  // Bytes counted per cached block besides its data.
  static const unsigned int s_blockHeaderSize = 8;

  KxMappedMemoryManager();
  ~KxMappedMemoryManager() override;
  KxMappedMemoryManager(const KxMappedMemoryManager&) = delete;
  KxMappedMemoryManager& operator=(const KxMappedMemoryManager&) = delete;

  // Throws KxDBException (code 0): "File is already mapped", "File does not
  // exist", "Out of memory error. Check the available swap space.", or the
  // text of a platform failure.
  void Map(const std::string& name, unsigned int blockSize, unsigned int maxMemory, bool encrypted, bool obfuscate);
  void Map(const std::string& name, bool encrypted, bool obfuscate);

  // Moves `ref` to `position`, loading the block when needed; at or after the
  // end of the file `ref` is left empty. A failed block read passes its
  // exception on and leaves `ref` empty.
  void Get(unsigned int position, Reference& ref);
  Reference Get(unsigned int position);
  unsigned int AddReference(Reference& ref);
  unsigned int RemoveReference(Reference& ref);
  // Current reference count of the block the cursor stands on (0 if none,
  // and always 0 in a cache that never evicts).
  unsigned int GetReferenceCount(const Reference& ref);

  void Close();
  // Closes the file, moves it and reopens it under the new name; cached
  // blocks stay. A failed move passes the platform's KxFileException on and
  // leaves the file closed.
  void CloseRenameAndReopen(const std::string& from, const std::string& to);

  // "Max Memory: <MiB> MB Memory Used: <MiB> MB Page Faults: <n>" and the
  // hit statistics.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  std::uint64_t GetMemoryUsed();
  unsigned int GetBlockSize() const { return m_blockSize; }
  std::uint64_t GetPageFaults();
  unsigned int GetFileSize() const { return m_fileSize; }
  unsigned int GetMaxMemory() const { return m_maxMemory; }
  unsigned int GetCacheHits();
  unsigned int GetCacheRequests();
  const std::string& GetFilename() const { return m_filename; }
  size_t GetTableSize() const { return m_map.size(); }
  size_t GetListCapacity() const { return m_lruList ? m_lruList->capacity() : 0; }
  bool IsMapped() const { return m_mapped; }

  // For tests of the statistics' wrap-around.
  void SetCacheStatisticsForTesting(unsigned int hits, unsigned int requests);

 private:
  typedef std::lock_guard<std::mutex> Guard;

  void GetAt(std::uint64_t position, Reference& ref);
  unsigned int Release(CachedBlock* block, std::uint32_t position);
  unsigned int ReleaseLocked(CachedBlock* block, std::uint32_t position);
  void TakeLocked(CachedBlock* block, std::uint32_t position);
  void CleanupLocked();
  void DeleteEntryLocked(size_t index);
  void ReadBlock(std::uint32_t position, CachedBlock& block);

  KxFile m_file;
  std::string m_filename;
  KxEncryptionKey m_key;
  KxBlowfishCipher m_cipher;
  bool m_encrypted = false;
  std::uint64_t m_memoryUsed = 0;
  unsigned int m_blockSize = s_defaultBlockSize;
  unsigned int m_maxMemory = 4194304;
  unsigned int m_fileSize = 0;
  std::atomic<std::uint64_t> m_pageFaults{0};
  // Guards the table's installs and frees, the list and m_memoryUsed; a
  // lookup never holds it while it reads the file under m_fileLock.
  std::mutex m_lock;
  std::mutex m_fileLock;
  // Set by Map when every block fits in the limit at once.
  bool m_neverEvicts = false;
  std::unique_ptr<LRUList_t> m_lruList;
  std::vector<MapEntry_t> m_map;
  KxMemoryObfuscation m_obfuscator;
  bool m_mapped = false;
  KxCacheStatistics m_cacheStatistics;
  kstr::diag::KxLogger m_logger;
};

#endif
