/* A chained hash table with caller-supplied hash and compare functions. Its
 * memory comes from the C heap directly (its user is the memory layer's
 * tracker). Not locked: the caller serialises access. */
#ifndef KXHASHTABLE_H
#define KXHASHTABLE_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*HashFunc_t)(const void* key);
/* 0 means equal; called with the stored key first. */
typedef int (*HashCompareFunc_t)(const void* stored, const void* searched);

typedef struct KxHashTableBucket_ {
  const void* m_key;
  struct KxHashTableBucket_* m_next;
  void* m_data;
} KxHashTableBucket;

typedef struct KxHashTable_ {
  uint64_t m_numberOfBuckets;
  uint64_t m_numberOfItems;
  uint64_t m_numberOfInserts;
  uint64_t m_numberOfRemoval;
  HashFunc_t m_hashFunc;
  HashCompareFunc_t m_compareFunc;
  KxHashTableBucket** m_table;
} KxHashTable;

/* Null for 0 buckets or when memory is short. */
KxHashTable* KxHashTableCreate(uint64_t size, HashFunc_t hashFunc, HashCompareFunc_t compareFunc);
/* Frees every node, values held by reference included; never keys. */
void KxHashTableDestroy(KxHashTable* table);
/* dataSize > 0 copies the value (zeroed when data is null) into the node;
 * 0 holds `data` by reference. Answers the stored value, or null when the
 * node cannot be allocated. */
void* KxHashTableInsert(KxHashTable* table, const void* key, const void* data, size_t dataSize);
void* KxHashTableFind(KxHashTable* table, const void* key);
/* The referenced value (not freed), (void*)1 for a copied one, or null. */
void* KxHashTableRemove(KxHashTable* table, const void* key);
void* KxHashTableGetNdex(KxHashTable* table, uint64_t index);
uint64_t KxHashTableGetNumberOfItems(const KxHashTable* table);
uint64_t KxHashTableGetNumberOfBuckets(const KxHashTable* table);
KxHashTableBucket** KxHashTableBucketPtr(KxHashTable* table, const void* key);
KxHashTableBucket* KxHashTableCreateBucket(const void* key, const void* data, KxHashTableBucket* next,
                                           size_t dataSize);
void KxHashTableDestroyBucket(KxHashTableBucket* node);

#ifdef __cplusplus
}
#endif

#endif
