#ifndef KXDASLDAPHASHTABLE_H
#define KXDASLDAPHASHTABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KxDSLDAPRecord;

// The in-memory index of one snapshot file: key hash and body offset per
// record, in buckets by hash, each bucket in insertion order. An item owns
// the record attached to it. No lock: the owning storage serialises.
class KxDASLDAPHashTable {
 public:
  typedef std::uint32_t HashCode_t;
  typedef std::uint32_t Offset_t;
  enum State { eDelete = 0, eDeleted = 1, eKeep = 2 };

  struct HashBucketItem {
    HashCode_t m_tHash;
    Offset_t m_tOffset;
    State m_tState;
    KxDSLDAPRecord* m_pData;  // owned
  };
  typedef std::vector<HashBucketItem> HashBucket_t;
  typedef std::vector<std::unique_ptr<HashBucket_t>> HashTable_t;

  explicit KxDASLDAPHashTable(HashCode_t tBucketCount = 1);
  ~KxDASLDAPHashTable();
  KxDASLDAPHashTable(const KxDASLDAPHashTable&) = delete;
  KxDASLDAPHashTable& operator=(const KxDASLDAPHashTable&) = delete;

  // Frees the table (and attached records), then builds `tBucketCount`
  // empty buckets (0 gives 1). The item count stays.
  void SetBucketCount(HashCode_t tBucketCount);
  // Null when the bucket does not exist and `bCreate` is false.
  HashBucket_t* GetBucket(HashCode_t tHash, bool bCreate);
  HashBucket_t* BucketAt(HashCode_t tIndex) { return m_tTable[tIndex].get(); }
  void Add(HashCode_t tHash, Offset_t tOffset, KxDSLDAPRecord* pData);
  void DestroyTable();
  HashCode_t GetBucketCount() const { return m_tBucketCount; }
  HashCode_t GetItemCount() const { return m_tItemCount; }

 private:
  HashCode_t m_tBucketCount = 1;
  HashCode_t m_tItemCount = 0;
  HashTable_t m_tTable;
};

// sdbm: value * 65599 + each byte taken as signed, modulo 2^32.
KxDASLDAPHashTable::HashCode_t StringHash(const std::string& rStr);

#endif
