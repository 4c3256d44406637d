#ifndef KXHASHTABLESTORAGE_H
#define KXHASHTABLESTORAGE_H

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxDSFile.h"
#include "KxMutex.h"

// A string-keyed table whose index (hashes and file offsets) lives in memory
// and whose keys and values live in a scratch file, shared in the process by
// file name (GetInstance/Release count references). A unique table stores a
// key once (a repeated insert keeps the first value); otherwise each insert
// adds a value and a lookup reads them all, in order. Values are the
// caller's Storable objects, which write and read themselves.
//
// Insert, Lookup, Process and Close take no lock: one thread at a time per
// table, or bracket each call with Lock/Unlock. Failures are logged and
// give false; a scratch file that cannot be created throws KxFileException.
class KxHashTableStorage {
 public:
  class Storable {
   public:
    virtual ~Storable() = default;
    virtual bool Write(KxDSFile& file) const = 0;
    // Must consume exactly what Write wrote.
    virtual bool Read(KxDSFile& file) = 0;
    // Reads the stored key at the file's position; true when it equals `key`.
    virtual bool Compare(const std::string& key, KxDSFile& file) const;
  };
  class Processor : public Storable {
   public:
    // After the chunks of one entry were read (the first Read starts at the
    // stored key); false stops the walk.
    virtual bool Process() = 0;
  };

  // The table registered under `fileName` with one more reference; when
  // none is and `size` is not 0, a new one with `size` buckets; else null.
  static KxHashTableStorage* GetInstance(const std::string& fileName, std::size_t size, bool unique);
  // Gives one reference back (null is ignored); the last one destroys the
  // table and removes its file.
  static void Release(KxHashTableStorage* storage);
  // Closes every registered table (they stay registered, empty).
  static void ReleaseAll();
  // Closes and destroys every registered table, whatever its count (end of
  // the process, tests).
  static void DestroyAll();

  virtual ~KxHashTableStorage();
  KxHashTableStorage(const KxHashTableStorage&) = delete;
  KxHashTableStorage& operator=(const KxHashTableStorage&) = delete;

  bool Insert(const std::string& key, const Storable& data);
  bool Lookup(const std::string& key, Storable& data);
  bool Process(Processor& processor);
  // Drops the index and removes the scratch file; the table starts again empty.
  void Close();
  void Lock() { m_tMutex.Lock(); }
  void Unlock() { m_tMutex.Unlock(); }

  // Start 0; for each byte: * 65599 + the byte as signed, modulo 2^64.
  static std::size_t Hash(const std::string& key);

 protected:
  KxHashTableStorage(const std::string& fileName, std::size_t size, bool unique);
  // The hash the table files a key under (tests make keys collide).
  virtual std::size_t HashOf(const std::string& key) const { return Hash(key); }

 private:
  struct BucketEntry {
    std::size_t m_tHash;
    std::deque<unsigned long> m_tOffsets;
  };
  typedef std::list<BucketEntry> BucketEntriesDeq_t;
  struct Bucket {
    BucketEntriesDeq_t m_tEntries;
    BucketEntriesDeq_t::iterator FindFirst(std::size_t hash);
  };

  Bucket* GetTable();
  KxDSFile* GetFile();
  bool AppendOffset(unsigned long& offset);
  bool InsertNew(const std::string& key, const Storable& data, std::size_t hash, Bucket& bucket);
  bool WriteEntry(unsigned long offset, const std::string* key, const Storable& data);
  bool ReadEntry(Storable& data, const std::deque<unsigned long>& offsets);
  bool Compare(const std::string& key, unsigned long offset, const Storable& data);
  BucketEntriesDeq_t::iterator FindKey(const std::string& key, std::size_t hash, Bucket& bucket,
                                       const Storable& data);

  KxMutex m_tMutex;
  bool m_bUnique;
  std::size_t m_tSize;
  std::size_t m_tCounter = 0;
  std::unique_ptr<Bucket[]> m_pTable;
  std::unique_ptr<KxDSFile> m_pFile;
  std::string m_strFileName;
};

#endif
