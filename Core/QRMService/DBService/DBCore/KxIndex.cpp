/*
 * Builds a sorted file of fixed-size key/value entries with an external sort, then finds keys by
 * bisection over the mapped file. A build calls InitializeFile, AddToIndex for the entries, then
 * FinalizeFile: full buffers go out as sorted temporary runs, which are merged behind a six-word
 * header whose count and checksum are filled in last. For lookups, Map loads that count and
 * checksum and caches the keys of the top bisection levels; Verify and BinarySearch depend on what
 * it read. The overloaded helpers at the top hold what differs between key types, so sorting,
 * merging and searching are shared.
 */
#include "KxIndex.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KxCRC.h"
#include "KxDBException.h"
#include "KxDBFormat.h"
#include "KxEncryptedInputFile.h"
#include "KxException.h"
#include "KxFile.h"
#include "KxFileSystem.h"
#include "cKXException.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

// Key order and search comparisons of the four instances.
bool KeyLess(unsigned int a, unsigned int b) { return a < b; }
// Only the start address orders ranges; two ranges with the same start count as equal keys
// whatever their ends.
bool KeyLess(const IPRangeIndexKey_t& a, const IPRangeIndexKey_t& b) { return a.startIP < b.startIP; }
// memcmp compares unsigned bytes from the first on, which is numeric order for addresses held in
// network order. SearchCompare must use the same order or the bisection turns the wrong way.
bool KeyLess(const IPv6IndexKey_t& a, const IPv6IndexKey_t& b) { return std::memcmp(a.data, b.data, 16) < 0; }

int SearchCompare(unsigned int search, unsigned int key) { return search < key ? -1 : search > key ? 1 : 0; }
// Both ends belong to the range: for 5 to 10, address 4 gives -1, 5 and 10 give 0, and 11 gives 1.
int SearchCompare(unsigned int address, const IPRangeIndexKey_t& key) {
  return address < key.startIP ? -1 : address > key.endIP ? 1 : 0;
}
int SearchCompare(const IPv6IndexKey_t& search, const IPv6IndexKey_t& key) {
  int c = std::memcmp(search.data, key.data, 16);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void WriteKeyTo(KxEncryptedOutputFile& file, unsigned int key) { file.WriteLong(&key); }
void WriteKeyTo(KxEncryptedOutputFile& file, const IPRangeIndexKey_t& key) {
  file.WriteLong(&key.startIP);
  file.WriteLong(&key.endIP);
}
void WriteKeyTo(KxEncryptedOutputFile& file, const IPv6IndexKey_t& key) {
  file.Write(reinterpret_cast<const char*>(key.data), 16);
}

void ReadKeyFrom(KxMappedMemoryManager::Reference& ref, unsigned int& key) { key = KxDBFormat::ReadLong(ref); }
void ReadKeyFrom(KxMappedMemoryManager::Reference& ref, IPRangeIndexKey_t& key) {
  key.startIP = KxDBFormat::ReadLong(ref);
  key.endIP = KxDBFormat::ReadLong(ref);
}
void ReadKeyFrom(KxMappedMemoryManager::Reference& ref, IPv6IndexKey_t& key) {
  ref.GetValue(reinterpret_cast<unsigned char*>(key.data), 16);
}

// std::stable_sort's order, sorted in pieces on several threads and merged
// (a merge takes the earlier piece's entry first among equal keys, so equal
// keys keep their order and the result is the same).
template <class Entry, class Less>
void ParallelStableSort(std::vector<Entry>& entries, Less less) {
  const size_t pieces = 4;
  if (entries.size() < 65536) {
    std::stable_sort(entries.begin(), entries.end(), less);
    return;
  }
  std::vector<size_t> bounds;
  // Integer division spreads the remainder: 65538 entries give bounds 0, 16384, 32769, 49153 and
  // 65538, so no entry is dropped or sorted twice.
  for (size_t i = 0; i <= pieces; ++i) bounds.push_back(entries.size() * i / pieces);
  {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < pieces; ++i)
      threads.emplace_back([&, i] { std::stable_sort(entries.begin() + bounds[i], entries.begin() + bounds[i + 1], less); });
    // The calling thread sorts piece 0 itself, so four pieces need three extra threads. The pieces
    // do not overlap, so no locking is needed.
    std::stable_sort(entries.begin(), entries.begin() + bounds[1], less);
    for (std::thread& t : threads) t.join();
  }
  // std::merge may not write over its own input, so the first round goes into this second buffer
  // and the last round back into entries. Sorting a large run therefore needs about twice its
  // memory for a while.
  std::vector<Entry> merged(entries.size());
  // Pieces 0+1 and 2+3 at once, then the two halves.
  std::thread half([&] {
    std::merge(entries.begin() + bounds[2], entries.begin() + bounds[3], entries.begin() + bounds[3],
               entries.begin() + bounds[4], merged.begin() + bounds[2], less);
  });
  std::merge(entries.begin(), entries.begin() + bounds[1], entries.begin() + bounds[1], entries.begin() + bounds[2],
             merged.begin(), less);
  // Both halves of merged must be complete before the final merge reads them.
  half.join();
  std::merge(merged.begin(), merged.begin() + bounds[2], merged.begin() + bounds[2], merged.end(), entries.begin(),
             less);
}

}  // namespace

template <class Key, class Value>
KxIndex<Key, Value>::KxIndex() : KxIndex(0) {}

template <class Key, class Value>
KxIndex<Key, Value>::KxIndex(unsigned int type, long bufferSize)
    : m_logger("FilteringService.Database.Index"), m_mainFile(bufferSize), m_type(type), m_bufferSize(bufferSize) {}

template <class Key, class Value>
KxIndex<Key, Value>::~KxIndex() = default;

template <class Key, class Value>
void KxIndex<Key, Value>::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  stream << "m_sitesIndexed: " << m_sitesIndexed << std::endl;
  stream << "m_errors: " << m_errors << std::endl;
  m_memory.PrintSelf(stream, level);
}

template <class Key, class Value>
void KxIndex<Key, Value>::CloseRenameAndReopen(const std::string& oldFilename, const std::string& newFilename) {
  m_memory.CloseRenameAndReopen(oldFilename, newFilename);
}

template <class Key, class Value>
void KxIndex<Key, Value>::InitializeFile(const KxPath& filename, bool encrypted, unsigned int dbVersion,
                                         unsigned int dbSiteCount, unsigned int kestrionDBChecksum,
                                         unsigned int maxLoadMemory) {
  // A limit below one entry still makes runs of one entry.
  m_maxEntries = std::max(1u, maxLoadMemory / s_entrySize);
  m_tempIndexFiles.clear();
  // Swapping with an empty vector gives back the old capacity, which clear() would keep, before
  // the new reservation is made.
  std::vector<Entry>().swap(m_currentEntries);
  bool allocated = true;
  try {
    // The whole run is reserved up front, so a lack of memory shows here and not halfway through a
    // load. AddToIndex flushes at this size, so the buffer does not grow beyond it.
    m_currentEntries.reserve(m_maxEntries);
  } catch (const std::bad_alloc&) {
    allocated = false;
  } catch (const std::length_error&) {
    allocated = false;
  }
  if (!allocated) {
    throw KxDBException("Unable to allocate " + std::to_string(static_cast<std::uint64_t>(m_maxEntries) * s_entrySize) +
                        " bytes for index creation.");
  }
  // Set before opening: an opened file deciphers its first region at once.
  m_mainFile.SetEncryption(encrypted);
  m_mainFile.Open(filename, "w+b");
  // Entry count and checksum are unknown yet and stay 0 until FinalizeFile overwrites them. The
  // next three words are what Verify compares.
  const unsigned int header[6] = {0, 0, dbVersion, dbSiteCount, kestrionDBChecksum, 0};
  for (unsigned int v : header) m_mainFile.WriteLong(&v);
  m_filename = filename.GetPath();
  DIAG_LOG(m_logger, LV_DEBUG, "Index file initialized: " << m_filename);
}

template <class Key, class Value>
void KxIndex<Key, Value>::AddToIndex(const Entry& entry) {
  m_currentEntries.push_back(entry);
  // With 8-byte entries and a limit of 20 bytes, m_maxEntries is 2, so every second call writes a
  // run.
  if (m_currentEntries.size() >= m_maxEntries) Flush();
  ++m_sitesIndexed;
}

// Runs hold the key as raw memory, which ReadEntry copies straight back; the final file holds it
// in the form ReadKey decodes. The value is written raw in both cases, so callers must pass it
// already in file byte order.
template <class Key, class Value>
void KxIndex<Key, Value>::WriteEntry(KxEncryptedOutputFile& file, const Entry& entry, bool asIndex) {
  if (asIndex) {
    WriteKey(file, entry.first);
  } else {
    file.Write(reinterpret_cast<const char*>(&entry.first), sizeof(Key));
  }
  file.Write(reinterpret_cast<const char*>(&entry.second), sizeof(Value));
}

template <class Key, class Value>
void KxIndex<Key, Value>::ReadEntry(KxEncryptedInputFile& input, Entry& entry) {
  char buffer[s_entrySize];
  // A short read means the run is truncated; going on would put a partly filled entry into the
  // index.
  if (input.Read(buffer, s_entrySize) != static_cast<ssize_t>(s_entrySize)) {
    throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  }
  std::memcpy(&entry.first, buffer, sizeof(Key));
  std::memcpy(&entry.second, buffer + sizeof(Key), sizeof(Value));
}

template <class Key, class Value>
void KxIndex<Key, Value>::Flush() {
  // Lets FinalizeFile call this unconditionally: when the last AddToIndex has just flushed, no
  // empty run is created.
  if (m_currentEntries.empty()) return;
  ParallelStableSort(m_currentEntries, [](const Entry& a, const Entry& b) { return KeyLess(a.first, b.first); });
  KxPath path("./dbtmpt" + std::to_string(m_tempIndexFiles.size()) + "XXXXXX");
  KxFileSystem::CreateTempFile(path);
  DIAG_LOG(m_logger, LV_DEBUG, "Flushing " << m_currentEntries.size() << " records to temp file " << path.GetPath());
  KxEncryptedOutputFile run(m_bufferSize);
  run.SetEncryption(false);
  run.Open(path, "w+b");
  // Recorded before the entries are written, as FinalizeFile both merges and deletes the runs by
  // this list.
  m_tempIndexFiles.push_back(path.GetPath());
  for (const Entry& e : m_currentEntries) WriteEntry(run, e, false);
  run.Close();
  // clear() keeps the reserved capacity for the next run.
  m_currentEntries.clear();
}

// With a single run the entries are already in order, so they are only copied with their keys
// converted. That run holds everything added, which is why m_sitesIndexed serves as the loop
// count.
template <class Key, class Value>
void KxIndex<Key, Value>::AppendFile() {
  KxEncryptedInputFile run(m_bufferSize);
  run.SetEncryption(false);
  run.Open(KxPath(m_tempIndexFiles.front()), "rb");
  Entry entry;
  for (unsigned int i = 0; i < m_sitesIndexed; ++i) {
    ReadEntry(run, entry);
    WriteEntry(m_mainFile, entry, true);
  }
  run.Close();
}

// Merges the runs by keeping the next unread entry of each in a multiset and writing the smallest.
// Equal keys leave in the order they were inserted there, so runs interleave: if run 0 holds A1,
// A2 and run 1 holds B1, all with one key, the output is A1, B1, A2. Insertion order of equal keys
// is thus kept within a run but not across runs.
template <class Key, class Value>
void KxIndex<Key, Value>::MergeFiles() {
  auto less = [](const MergeData_t& a, const MergeData_t& b) { return KeyLess(a.data.first, b.data.first); };
  std::multiset<MergeData_t, decltype(less)> pending(less);
  std::vector<std::unique_ptr<KxEncryptedInputFile>> runs;
  unsigned int fileIndex = 0;
  for (const std::string& name : m_tempIndexFiles) {
    auto run = std::make_unique<KxEncryptedInputFile>(m_bufferSize);
    run->SetEncryption(false);
    run->Open(KxPath(name), "rb");
    if (run->GetFileSize() >= s_entrySize) {
      MergeData_t m{fileIndex, Entry()};
      ReadEntry(*run, m.data);
      pending.insert(m);
    }
    // Pushed even when the run gave no entry, so that fileIndex stays the run's position in this
    // vector.
    runs.push_back(std::move(run));
    ++fileIndex;
  }
  while (!pending.empty()) {
    auto first = pending.begin();
    // Copied before the erase, which destroys the element.
    MergeData_t m = *first;
    pending.erase(first);
    WriteEntry(m_mainFile, m.data, true);
    KxEncryptedInputFile& run = *runs[m.fileIndex];
    // Reads on only if a whole entry is left: in a 24-byte run of 8-byte entries, position 16
    // still reads one and position 24 ends the run. The sum is 64-bit so it cannot wrap.
    if (static_cast<std::uint64_t>(run.Tell()) + s_entrySize <= run.GetFileSize()) {
      ReadEntry(run, m.data);
      pending.insert(m);
    }
  }
  for (auto& run : runs) run->Close();
}

template <class Key, class Value>
void KxIndex<Key, Value>::FinalizeFile() {
  Flush();
  // The buffer's memory is released before the merge opens its files.
  std::vector<Entry>().swap(m_currentEntries);
  if (m_tempIndexFiles.size() == 1) {
    AppendFile();
  } else if (m_tempIndexFiles.size() > 1) {
    DIAG_LOG(m_logger, LV_DEBUG, "Merging " << m_tempIndexFiles.size() << " files into " << m_filename);
    MergeFiles();
  }
  // Closed first so that buffered output is in the file before CalcChecksum reads it by name.
  m_mainFile.Close();
  for (const std::string& name : m_tempIndexFiles) {
    // A run that cannot be deleted is only logged, since its entries are already in the index.
    try {
      KxFileSystem::RemoveIfExists(KxPath(name));
    } catch (const std::exception&) {
      DIAG_LOG(m_logger, LV_WARN, "KxSiteIndex::KxIndex: unable to remove temp file " << name);
    }
  }
  m_tempIndexFiles.clear();
  unsigned int checksum = CalcChecksum(m_filename);
  // "r+b" keeps the contents, where "w+b" would empty the file. Only the first two words are
  // replaced, and as the checksum starts after the header, this does not invalidate it.
  m_mainFile.Open(KxPath(m_filename), "r+b");
  m_mainFile.Seek(0, SEEK_SET);
  m_mainFile.WriteLong(&m_sitesIndexed);
  m_mainFile.WriteLong(&checksum);
  m_mainFile.Close();
  DIAG_LOG(m_logger, LV_DEBUG, "Index file " << m_filename << " finalized, entries: " << m_sitesIndexed);
}

template <class Key, class Value>
void KxIndex<Key, Value>::WriteKey(KxEncryptedOutputFile& file, const Key& key) {
  WriteKeyTo(file, key);
}

// Moves ref past the key, so a value read next starts at the right byte.
template <class Key, class Value>
Key KxIndex<Key, Value>::ReadKey(Reference& ref) {
  Key key;
  ReadKeyFrom(ref, key);
  return key;
}

template <class Key, class Value>
void KxIndex<Key, Value>::Map(const std::string& filename, unsigned int blockSize, unsigned int maxMemory,
                              bool encrypted, bool obfuscate) {
  DIAG_LOG(m_logger, LV_DEBUG, "KxIndex::Map: filename " << filename);
  try {
    m_memory.Map(filename, blockSize, maxMemory, encrypted, obfuscate);
  } catch (const KxDBException&) {
    // Passed on unchanged; other KxException types are turned into KxDBException below, so callers
    // can catch one type for a failed mapping.
    throw;
  } catch (const KxException& e) {
    throw KxDBException(e.what());
  }
  try {
    if (m_memory.GetFileSize() < 4) {
      ++m_errors;
      m_size = 0;
      const std::string text = "Invalid Index file size = " + std::to_string(m_memory.GetFileSize());
      DIAG_LOG(m_logger, LV_ERROR, text);
      throw KxDBException(text);
    }
    Reference ref = m_memory.Get(0);
    m_size = KxDBFormat::ReadLong(ref);
    m_checksum = KxDBFormat::ReadLong(ref);
    ref.Release();
    DIAG_LOG(m_logger, LV_DEBUG, "size = " << std::hex << m_size << ", checksum = " << m_checksum);
    if (m_size > 0) {
      // Keys cached from a file mapped earlier must go, or a search could match their positions
      // and compare against old keys. An empty index can skip this, as BinarySearch returns before
      // it looks at the cache.
      m_preCache.clear();
      m_preCacheCount = 0;
      // Twelve levels hold at most 4095 keys, so the first twelve probes of a search need no
      // access to the mapped file.
      PreFetch(0, m_size - 1, 0, 12);
    }
  } catch (...) {
    // A mapping that failed partway is closed before the exception goes on, so no half-loaded
    // index stays open.
    m_memory.Close();
    ++m_errors;
    DIAG_LOG(m_logger, LV_ERROR, "Unknown exception caught");
    throw;
  }
}

template <class Key, class Value>
void KxIndex<Key, Value>::PreFetch(unsigned int lowIndex, unsigned int highIndex, unsigned int depth,
                                   unsigned int maxDepth) {
  PreFetchNode(lowIndex, highIndex, depth, maxDepth, 0);
}

// Stores the keys as a binary tree in an array, with the children of node n at 2n+1 and 2n+2. The
// midpoints must be computed as in BinarySearch: for 10 entries, node 0 holds index 4, node 1
// index 1 (from 0 to 3) and node 2 index 7 (from 5 to 9).
template <class Key, class Value>
void KxIndex<Key, Value>::PreFetchNode(unsigned int lowIndex, unsigned int highIndex, unsigned int depth,
                                       unsigned int maxDepth, size_t node) {
  // An empty range's mid is an ancestor's, already held.
  if (depth >= maxDepth || highIndex > m_size - 1 || lowIndex > highIndex) return;
  unsigned int mid = static_cast<unsigned int>((static_cast<std::uint64_t>(lowIndex) + highIndex) / 2);
  Reference ref;
  m_memory.Get(static_cast<unsigned int>(s_indexHeaderSize + static_cast<std::uint64_t>(mid) * s_entrySize), ref);
  // Uneven subtrees can leave unused slots in between; BinarySearch tells them apart by the
  // present flag.
  if (node >= m_preCache.size()) m_preCache.resize(node + 1);
  m_preCache[node].key = ReadKey(ref);
  m_preCache[node].index = mid;
  m_preCache[node].present = true;
  ++m_preCacheCount;
  ref.Release();
  // For mid 0, mid - 1 wraps to the largest unsigned value, which the highIndex check at the top
  // rejects.
  PreFetchNode(lowIndex, mid - 1, depth + 1, maxDepth, 2 * node + 1);
  PreFetchNode(mid + 1, highIndex, depth + 1, maxDepth, 2 * node + 2);
}

// Needs a prior Map, which supplies the mapped header and m_checksum. The cheap header comparisons
// come first, and the checksum over all entries, which reads the file again, comes last.
template <class Key, class Value>
void KxIndex<Key, Value>::Verify(unsigned int version, unsigned int siteCount, unsigned int kestrionDbChecksum) {
  // Byte 8 is past the entry count and the checksum, at the version word.
  Reference ref = m_memory.Get(8);
  unsigned int a = KxDBFormat::ReadLong(ref);
  unsigned int b = KxDBFormat::ReadLong(ref);
  if (a != version || b != siteCount) {
    ++m_errors;
    DIAG_LOG(m_logger, LV_DEBUG, "Invalid Index version/count mismatch");
    throw KxDBException("Invalid Index version/count mismatch");
  }
  unsigned int c = KxDBFormat::ReadLong(ref);
  ref.Release();
  if (c != kestrionDbChecksum) {
    ++m_errors;
    const std::string text = "Invalid Index Kestrion DB Checksum mismatch is: " + std::to_string(c) +
                             " should be: " + std::to_string(kestrionDbChecksum);
    DIAG_LOG(m_logger, LV_ERROR, text);
    throw KxDBException(text);
  }
  unsigned int crc = CalcChecksum(m_memory.GetFilename());
  if (crc != m_checksum) {
    ++m_errors;
    const std::string text =
        "Invalid Index checksum mismatch is: " + std::to_string(crc) + " should be: " + std::to_string(m_checksum);
    DIAG_LOG(m_logger, LV_ERROR, text);
    throw KxDBException(text);
  }
  DIAG_LOG(m_logger, LV_DEBUG, "KxIndex::Verify: OK");
}

template <class Key, class Value>
unsigned int KxIndex<Key, Value>::CalcChecksum(const std::string& filename) {
  KxFile file(KxPath(filename), "rb");
  // The header is left out because it contains the checksum itself and is rewritten after the
  // calculation.
  file.Seek(s_indexHeaderSize, SEEK_SET);
  unsigned int crc = KxCRC::Crc32File(file);
  file.Close();
  return crc;
}

// On success outputRef stands at the start of the matching entry, before its key. Among equal keys
// the hit is whichever the midpoints reach first, the middle one of three for instance, so a
// caller wanting all of them must look at the neighbours too. The cache is only read here and the
// cursor is local.
template <class Key, class Value>
bool KxIndex<Key, Value>::BinarySearch(const SearchKey& searchKey, Reference& outputRef) {
  // Signed 64-bit bounds let hi reach -1 when the search runs off the front, and keep lo + hi from
  // overflowing.
  std::int64_t lo = 0;
  std::int64_t hi = static_cast<std::int64_t>(m_size) - 1;
  if (hi < 0) return false;
  Reference ref;
  size_t node = 0;
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    const unsigned int position = static_cast<unsigned int>(s_indexHeaderSize + mid * s_entrySize);
    Key midKey;
    const PreCached_t* cached = node < m_preCache.size() ? &m_preCache[node] : nullptr;
    if (cached && cached->present && cached->index == mid) {
      midKey = cached->key;
    } else {
      m_memory.Get(position, ref);
      midKey = ReadKey(ref);
    }
    const int c = SearchCompare(searchKey, midKey);
    if (c < 0) {
      hi = mid - 1;
      // node follows the same left and right turns as the bounds, so it names the cache slot for
      // the next midpoint; below the cached levels it simply lies past the vector's end.
      node = 2 * node + 1;
    } else if (c > 0) {
      lo = mid + 1;
      node = 2 * node + 2;
    } else {
      // Hand over the probe cursor: it mostly stands on the block already.
      outputRef = std::move(ref);
      // Needed even after a probe of this entry: ReadKey moved the cursor past the key, and a
      // cached key never positioned it.
      m_memory.Get(position, outputRef);
      return true;
    }
  }
  return false;
}

template <class Key, class Value>
void KxIndex<Key, Value>::Close() {
  m_memory.Close();
}

template <class Key, class Value>
void KxIndex<Key, Value>::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("sitesIndexed", std::to_string(m_sitesIndexed));
  inspector.report("errors", std::to_string(m_errors));
}

// The member definitions live in this source file, so other files can link only against the pairs
// instantiated here. A new key type also needs its own KeyLess, SearchCompare, WriteKeyTo and
// ReadKeyFrom; a new value type needs just a line here.
template class KxIndex<unsigned int, unsigned int>;
template class KxIndex<IPRangeIndexKey_t, unsigned int>;
template class KxIndex<unsigned int, HostnameIndexValue_t>;
template class KxIndex<IPv6IndexKey_t, unsigned int>;
