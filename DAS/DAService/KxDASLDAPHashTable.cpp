/*
 * Keeps hashed records in buckets that are allocated on the first Add to them, and frees buckets
 * and records together. It also supplies the string hash.
 */
#include "KxDASLDAPHashTable.h"

#include "KxDSLDAPRecord.h"

KxDASLDAPHashTable::KxDASLDAPHashTable(HashCode_t tBucketCount) { SetBucketCount(tBucketCount); }

KxDASLDAPHashTable::~KxDASLDAPHashTable() { DestroyTable(); }

void KxDASLDAPHashTable::SetBucketCount(HashCode_t tBucketCount) {
  DestroyTable();
  m_tBucketCount = tBucketCount == 0 ? 1 : tBucketCount;
  m_tTable.resize(m_tBucketCount);
}

KxDASLDAPHashTable::HashBucket_t* KxDASLDAPHashTable::GetBucket(HashCode_t tHash, bool bCreate) {
  if (m_tTable.empty()) return nullptr;
  // Different hashes can share a slot, so a reader must still compare m_tHash within the bucket.
  std::unique_ptr<HashBucket_t>& slot = m_tTable[tHash % m_tBucketCount];
  if (!slot && bCreate) slot = std::make_unique<HashBucket_t>();
  return slot.get();
}

void KxDASLDAPHashTable::Add(HashCode_t tHash, Offset_t tOffset, KxDSLDAPRecord* pData) {
  GetBucket(tHash, true)->push_back(HashBucketItem{tHash, tOffset, eDelete, pData});
  ++m_tItemCount;
}

void KxDASLDAPHashTable::DestroyTable() {
  for (std::unique_ptr<HashBucket_t>& bucket : m_tTable) {
    if (!bucket) continue;
    for (HashBucketItem& item : *bucket) delete item.m_pData;
  }
  m_tTable.clear();
}

KxDASLDAPHashTable::HashCode_t StringHash(const std::string& rStr) {
  KxDASLDAPHashTable::HashCode_t hash = 0;
  // Order counts: "ab" gives 97 * 65599 + 98 = 6363201. The signed cast fixes the result for bytes
  // above 127 whatever the platform's plain char is.
  for (char c : rStr) hash = hash * 65599u + static_cast<KxDASLDAPHashTable::HashCode_t>(static_cast<signed char>(c));
  return hash;
}
