#ifndef KXINDEX_H
#define KXINDEX_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KxEncryptedOutputFile.h"
#include "KxIndexTypes.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMappedMemoryManager.h"
#include "KxPath.h"
#include "KxPrintSelf.h"

class KxEncryptedInputFile;

// What BinarySearch takes for a key type: the key itself, or an address for
// the range index.
template <class Key>
struct KxIndexSearchKey {
  typedef Key type;
};
template <>
struct KxIndexSearchKey<IPRangeIndexKey_t> {
  typedef unsigned int type;
};

// A sorted index file beside the master database: a 24-byte header (entry
// count, body checksum, database version, site count, database checksum,
// 0), then fixed-size (key, value) entries in ascending key order, padded to
// a multiple of 8 by the output stream.
//
// Build (one thread): InitializeFile, AddToIndex..., FinalizeFile. Entries
// collect in a run buffer of maxLoadMemory / entry size entries (at least
// one); each full buffer is sorted into a temporary run file "./dbtmpt<n>..."
// in the working directory; FinalizeFile merges the runs (or copies the
// single one) into the index file, deletes them and fills in the header.
//
// Read: Map, Verify, then BinarySearch from any number of threads. Map and
// Verify throw KxDBException on a file that does not fit; the database
// object rebuilds then. Instances: <unsigned, unsigned> (IPv4 and site
// index), <IPRangeIndexKey_t, unsigned>, <unsigned, HostnameIndexValue_t>,
// <IPv6IndexKey_t, unsigned>. Not copyable.
template <class Key, class Value>
class KxIndex : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::pair<Key, Value> Entry;
  typedef typename KxIndexSearchKey<Key>::type SearchKey;
  typedef KxMappedMemoryManager::Reference Reference;
  static const unsigned int s_indexHeaderSize = 24;
  static const unsigned int s_entrySize = sizeof(Key) + sizeof(Value);
  // Default size of the build's file buffers (a multiple of the cipher
  // block; the bytes written do not depend on it).
  static const long s_writeBufferSize = 65536;

  KxIndex();
  // bufferSize: each file buffer of the build (the index file, the runs
  // written and read back); callers that build many tiny indexes pass less.
  explicit KxIndex(unsigned int type, long bufferSize = s_writeBufferSize);
  ~KxIndex() override;
  KxIndex(const KxIndex&) = delete;
  KxIndex& operator=(const KxIndex&) = delete;

  // "m_sitesIndexed: n", "m_errors: n", then the block cache's line.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // Moves the mapped file; it is read from the new name afterwards.
  virtual void CloseRenameAndReopen(const std::string& oldFilename, const std::string& newFilename);
  // Creates the index file with its header and the run buffer.
  // KxDBException "Unable to allocate N bytes for index creation." when the
  // buffer cannot be had.
  virtual void InitializeFile(const KxPath& filename, bool encrypted, unsigned int dbVersion,
                              unsigned int dbSiteCount, unsigned int kestrionDBChecksum, unsigned int maxLoadMemory);
  virtual void FinalizeFile();
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  virtual void AddToIndex(const Entry& entry);
  virtual void Flush();
  virtual void MergeFiles();
  virtual void AppendFile();
  void WriteKey(KxEncryptedOutputFile& file, const Key& key);

  void Map(const std::string& filename, unsigned int blockSize, unsigned int maxMemory, bool encrypted,
           bool obfuscate);
  // Throws KxDBException at the first mismatch: version / site count, then
  // database checksum, then body checksum.
  void Verify(unsigned int version, unsigned int siteCount, unsigned int kestrionDbChecksum);
  // True and `outputRef` at the first byte of a matching entry; false leaves
  // `outputRef` alone.
  bool BinarySearch(const SearchKey& searchKey, Reference& outputRef);
  void PreFetch(unsigned int lowIndex, unsigned int highIndex, unsigned int depth, unsigned int maxDepth);
  Key ReadKey(Reference& ref);
  // CRC-32 of the stored bytes of `filename` from offset 24 on.
  unsigned int CalcChecksum(const std::string& filename);
  void Close();

  unsigned int GetSize() const { return m_size; }
  unsigned int GetChecksum() const { return m_checksum; }
  std::uint64_t GetPageFaults() { return m_memory.GetPageFaults(); }
  std::uint64_t GetMemoryUsed() { return m_memory.GetMemoryUsed(); }
  std::uint64_t GetErrors() const { return m_errors; }
  unsigned int GetSitesIndexed() const { return m_sitesIndexed; }
  unsigned int GetMaxEntries() const { return m_maxEntries; }
  unsigned int GetType() const { return m_type; }
  long GetBufferSize() const { return m_bufferSize; }
  size_t GetPreCacheSize() const { return m_preCacheCount; }
  const std::list<std::string>& GetTempIndexFiles() const { return m_tempIndexFiles; }
  KxMappedMemoryManager& GetMemory() { return m_memory; }

 protected:
  struct MergeData_t {
    unsigned int fileIndex;
    Entry data;
  };
  // A key of the top levels of bisection and the entry it belongs to.
  struct PreCached_t {
    unsigned int index = 0;
    bool present = false;
    Key key{};
  };

  void PreFetchNode(unsigned int lowIndex, unsigned int highIndex, unsigned int depth, unsigned int maxDepth,
                    size_t node);

  void ReadEntry(KxEncryptedInputFile& input, Entry& entry);
  void WriteEntry(KxEncryptedOutputFile& file, const Entry& entry, bool asIndex);

  KxMappedMemoryManager m_memory;
  unsigned int m_size = 0;
  unsigned int m_checksum = 0;
  // In probe order: after node k a search goes on at 2k+1 (lower half) or
  // 2k+2 (upper half). Flat, so the first probes read neighbouring memory.
  std::vector<PreCached_t> m_preCache;
  size_t m_preCacheCount = 0;
  std::uint64_t m_errors = 0;
  kstr::diag::KxLogger m_logger;
  KxEncryptedOutputFile m_mainFile;
  std::string m_filename;
  unsigned int m_sitesIndexed = 0;
  unsigned int m_type = 0;
  unsigned int m_maxEntries = 0;
  long m_bufferSize;
  // The run buffer: reserved whole, filled as entries come (its pages are
  // touched only as far as a run reaches).
  std::vector<Entry> m_currentEntries;
  std::list<std::string> m_tempIndexFiles;
};

extern template class KxIndex<unsigned int, unsigned int>;
extern template class KxIndex<IPRangeIndexKey_t, unsigned int>;
extern template class KxIndex<unsigned int, HostnameIndexValue_t>;
extern template class KxIndex<IPv6IndexKey_t, unsigned int>;

#endif
