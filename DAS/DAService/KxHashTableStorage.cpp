/*
 * Keeps values by string key, with an index of hashes and file offsets in memory and the keys and
 * values themselves in a scratch file. GetInstance shares one table per file name and counts its
 * users; Release gives a table back and deletes it with the last user. Insert and Lookup pick a
 * bucket by hash modulo the table size and confirm the key by reading it from the file. Index and
 * file are made on first use and dropped together by Close.
 */
#include "KxHashTableStorage.h"

#include <mutex>

#include "KxDASLogger.h"
#include "KxException.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;
typedef std::map<std::string, KxHashTableStorage*> StorageMap_t;

KxMutex& RegistryMutex() {
  static KxMutex mutex("");
  return mutex;
}

StorageMap_t& Registry() {
  static StorageMap_t storages;
  return storages;
}

}  // namespace

// Leaves the file just behind the key, at the first value, where ReadEntry goes on reading for
// Lookup.
bool KxHashTableStorage::Storable::Compare(const std::string& key, KxDSFile& file) const {
  std::string stored;
  return file.Read(stored) && stored == key;
}

KxHashTableStorage::BucketEntriesDeq_t::iterator KxHashTableStorage::Bucket::FindFirst(std::size_t hash) {
  for (auto it = m_tEntries.begin(); it != m_tEntries.end(); ++it) {
    if (it->m_tHash == hash) return it;
  }
  return m_tEntries.end();
}

KxHashTableStorage::KxHashTableStorage(const std::string& fileName, std::size_t size, bool unique)
    : m_tMutex(""), m_bUnique(unique), m_tSize(size), m_strFileName(fileName) {}

KxHashTableStorage::~KxHashTableStorage() { Close(); }

// An existing table is returned with its count raised, and size and unique are then ignored. A
// size of 0 thus finds a table but creates none.
KxHashTableStorage* KxHashTableStorage::GetInstance(const std::string& fileName, std::size_t size, bool unique) {
  Guard lock(RegistryMutex());
  StorageMap_t& storages = Registry();
  auto found = storages.find(fileName);
  if (found != storages.end() && found->second) {
    Guard tableLock(found->second->m_tMutex);
    ++found->second->m_tCounter;
    return found->second;
  }
  if (size == 0) return nullptr;
  std::unique_ptr<KxHashTableStorage> table(new KxHashTableStorage(fileName, size, unique));
  table->m_tCounter = 1;
  storages[fileName] = table.get();
  return table.release();
}

void KxHashTableStorage::Release(KxHashTableStorage* storage) {
  if (!storage) return;
  bool last = false;
  {
    // Registry lock first, then the table's, as in GetInstance. Holding the registry through the
    // erase keeps GetInstance from handing out a table whose count has just reached zero.
    Guard lock(RegistryMutex());
    {
      Guard tableLock(storage->m_tMutex);
      last = storage->m_tCounter-- == 1;
    }
    if (last) Registry().erase(storage->m_strFileName);
  }
  // Done after both locks are released, because the table's mutex is destroyed with it.
  if (last) delete storage;
}

// Closes the tables but keeps the objects and their use counts: pointers stay valid, and a table
// used again starts empty.
void KxHashTableStorage::ReleaseAll() {
  Guard lock(RegistryMutex());
  for (auto& entry : Registry()) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Hash table " << entry.first << " is closed.");
    if (entry.second) entry.second->Close();
  }
}

// Deletes without regard to use counts, so no pointer from GetInstance may be used afterwards.
void KxHashTableStorage::DestroyAll() {
  StorageMap_t storages;
  {
    Guard lock(RegistryMutex());
    storages.swap(Registry());
  }
  for (auto& entry : storages) delete entry.second;
}

std::size_t KxHashTableStorage::Hash(const std::string& key) {
  std::size_t hash = 0;
  // The signed char cast gives bytes above 127 the same negative value whether plain char is
  // signed or not. The unsigned sum wraps on overflow. For "ab" it is 97 * 65599 + 98 = 6363201.
  for (char c : key) hash = hash * 65599 + static_cast<std::size_t>(static_cast<long>(static_cast<signed char>(c)));
  return hash;
}

KxHashTableStorage::Bucket* KxHashTableStorage::GetTable() {
  if (!m_pTable) m_pTable.reset(new Bucket[m_tSize]);
  return m_pTable.get();
}

KxDSFile* KxHashTableStorage::GetFile() {
  if (!m_pFile) {
    std::unique_ptr<KxDSFile> file(new KxDSFile);
    file->Open(m_strFileName, "wb+");
    // Set after Open has returned, so an exception from it leaves no unopened file behind and the
    // next call tries again. The mode wb+ empties a file that already exists.
    m_pFile = std::move(file);
  }
  return m_pFile.get();
}

bool KxHashTableStorage::AppendOffset(unsigned long& offset) {
  KxDSFile* file = GetFile();
  try {
    if (file->SeekDSFile(static_cast<ssize_t>(file->GetSize()))) {
      offset = static_cast<unsigned long>(file->Tell());
      return true;
    }
  } catch (const KxException&) {
  }
  DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to seek hash table file.");
  return false;
}

// A null key means one more value for a key already stored, so the value is written alone.
bool KxHashTableStorage::WriteEntry(unsigned long offset, const std::string* key, const Storable& data) {
  KxDSFile* file = GetFile();
  if (!file->SeekDSFile(static_cast<ssize_t>(offset))) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to seek hash table file.");
    return false;
  }
  if ((key && !file->Write(*key)) || !data.Write(*file)) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to write hash table file data.");
    return false;
  }
  return true;
}

bool KxHashTableStorage::ReadEntry(Storable& data, const std::deque<unsigned long>& offsets) {
  KxDSFile* file = GetFile();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The first value is read from where the caller left the file: behind the key after FindKey,
    // but at the key itself in Process, whose processor must read it first. Later offsets point
    // straight at values.
    if (i > 0 && !file->SeekDSFile(static_cast<ssize_t>(offsets[i]))) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to seek hash table file.");
      return false;
    }
    if (!data.Read(*file)) {
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to read hash table file data.");
      return false;
    }
  }
  return true;
}

bool KxHashTableStorage::Compare(const std::string& key, unsigned long offset, const Storable& data) {
  KxDSFile* file = GetFile();
  if (!file->SeekDSFile(static_cast<ssize_t>(offset))) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to seek hash table file.");
    return false;
  }
  return data.Compare(key, *file);
}

KxHashTableStorage::BucketEntriesDeq_t::iterator KxHashTableStorage::FindKey(const std::string& key,
                                                                             std::size_t hash, Bucket& bucket,
                                                                             const Storable& data) {
  // Equal hashes stand side by side, so the walk ends at the first other hash. Different keys can
  // share a hash, hence the key in the file decides.
  for (auto it = bucket.FindFirst(hash); it != bucket.m_tEntries.end() && it->m_tHash == hash; ++it) {
    if (Compare(key, it->m_tOffsets.front(), data)) return it;
  }
  return bucket.m_tEntries.end();
}

bool KxHashTableStorage::InsertNew(const std::string& key, const Storable& data, std::size_t hash, Bucket& bucket) {
  unsigned long offset = 0;
  if (!AppendOffset(offset)) return false;
  // Keeps the bucket in ascending order of hash, as FindKey needs: 7 added to 3, 7, 9 goes to
  // index 1, before its equal.
  auto position = bucket.m_tEntries.begin();
  while (position != bucket.m_tEntries.end() && position->m_tHash < hash) ++position;
  bucket.m_tEntries.insert(position, BucketEntry{hash, {offset}});
  return WriteEntry(offset, &key, data);
}

bool KxHashTableStorage::Insert(const std::string& key, const Storable& data) {
  std::size_t hash = HashOf(key);
  Bucket& bucket = GetTable()[hash % m_tSize];
  GetFile();
  auto found = FindKey(key, hash, bucket, data);
  if (found == bucket.m_tEntries.end()) return InsertNew(key, data, hash, bucket);
  // A unique table keeps the first value of a key.
  if (m_bUnique) return true;
  unsigned long offset = 0;
  if (!AppendOffset(offset)) return false;
  found->m_tOffsets.push_back(offset);
  return WriteEntry(offset, nullptr, data);
}

bool KxHashTableStorage::Lookup(const std::string& key, Storable& data) {
  std::size_t hash = HashOf(key);
  Bucket& bucket = GetTable()[hash % m_tSize];
  GetFile();
  auto found = FindKey(key, hash, bucket, data);
  if (found == bucket.m_tEntries.end()) return false;
  // For a key with several values, Read is called on the same object once for each, in the order
  // they were inserted.
  return ReadEntry(data, found->m_tOffsets);
}

bool KxHashTableStorage::Process(Processor& processor) {
  Bucket* table = GetTable();
  KxDSFile* file = GetFile();
  for (std::size_t i = 0; i < m_tSize; ++i) {
    for (const BucketEntry& entry : table[i].m_tEntries) {
      if (!file->SeekDSFile(static_cast<ssize_t>(entry.m_tOffsets.front()))) {
        DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to seek hash table file.");
        return false;
      }
      if (!ReadEntry(processor, entry.m_tOffsets)) return false;
      if (!processor.Process()) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to process hash table entry.");
        return false;
      }
    }
  }
  return true;
}

void KxHashTableStorage::Close() {
  // The offsets mean nothing without the file, so the index goes too.
  m_pTable.reset();
  if (m_pFile) {
    // The destructor calls Close, and an exception leaving a destructor would end the program.
    try {
      m_pFile->Close();
    } catch (const KxException&) {
      // The file is removed below; what it held is scratch.
    }
    m_pFile.reset();
    KxDSFile::RemoveFile(m_strFileName);
  }
}
