/*
 * Maps caller-owned keys to values by hashing a key to one of a fixed number of buckets and
 * walking that bucket's linked chain. Insert, Find and Remove reach the chain through
 * KxHashTableBucketPtr and leave key comparison to the caller's function. A value either lives in
 * the same allocation as its node or is a pointer that the table frees when it is destroyed. Keys
 * are kept by pointer, so they must outlive their nodes.
 */
#include "KxHashTable.h"

#include <stdlib.h>
#include <string.h>

/* Spare bytes behind an inline copy. */
enum { kSpare = 8 };

/* A copied value begins right behind its node, so the address alone tells it from a referenced
   one. It is part of the node's block and must not be freed by itself. */
static int IsInline(const KxHashTableBucket* node) { return node->m_data == (void*)(node + 1); }

KxHashTable* KxHashTableCreate(uint64_t size, HashFunc_t hashFunc, HashCompareFunc_t compareFunc) {
  if (size == 0) return NULL;
  KxHashTable* table = (KxHashTable*)calloc(1, sizeof(KxHashTable));
  if (table == NULL) return NULL;
  table->m_table = (KxHashTableBucket**)calloc(size, sizeof(KxHashTableBucket*));
  if (table->m_table == NULL) {
    free(table);
    return NULL;
  }
  table->m_numberOfBuckets = size;
  table->m_hashFunc = hashFunc;
  table->m_compareFunc = compareFunc;
  return table;
}

void KxHashTableDestroy(KxHashTable* table) {
  if (table == NULL) return;
  for (uint64_t i = 0; i < table->m_numberOfBuckets; ++i) KxHashTableDestroyBucket(table->m_table[i]);
  free(table->m_table);
  free(table);
}

KxHashTableBucket** KxHashTableBucketPtr(KxHashTable* table, const void* key) {
  /* Hash 10 in 7 buckets gives bucket 3. Create refuses 0 buckets, which keeps the division
     defined. */
  return table->m_table + (table->m_hashFunc(key) % table->m_numberOfBuckets);
}

KxHashTableBucket* KxHashTableCreateBucket(const void* key, const void* data, KxHashTableBucket* next,
                                           size_t dataSize) {
  KxHashTableBucket* node;
  if (dataSize > 0) {
    node = (KxHashTableBucket*)calloc(1, sizeof(KxHashTableBucket) + dataSize + kSpare);
    if (node == NULL) return NULL;
    node->m_data = node + 1;
    if (data != NULL) memcpy(node->m_data, data, dataSize);
  } else {
    node = (KxHashTableBucket*)calloc(1, sizeof(KxHashTableBucket));
    if (node == NULL) return NULL;
    node->m_data = (void*)data;
  }
  node->m_key = key;
  node->m_next = next;
  return node;
}

void KxHashTableDestroyBucket(KxHashTableBucket* node) {
  while (node != NULL) {
    /* Read before the node that holds it is freed. */
    KxHashTableBucket* next = node->m_next;
    if (!IsInline(node)) free(node->m_data);
    free(node);
    node = next;
  }
}

void* KxHashTableInsert(KxHashTable* table, const void* key, const void* data, size_t dataSize) {
  if (table == NULL) return NULL;
  KxHashTableBucket** head = KxHashTableBucketPtr(table, key);
  KxHashTableBucket* node;
  if (*head == NULL) {
    node = KxHashTableCreateBucket(key, data, NULL, dataSize);
    if (node == NULL) return NULL;
    *head = node;
  } else {
    /* The head keeps its place: a new node goes behind it at the earliest, so a key that opened
       its chain is met before later equal ones. */
    KxHashTableBucket* prev = *head;
    while (prev->m_next != NULL && table->m_compareFunc(prev->m_key, key) > 0) prev = prev->m_next;
    node = KxHashTableCreateBucket(key, data, prev->m_next, dataSize);
    if (node == NULL) return NULL;
    prev->m_next = node;
  }
  table->m_numberOfItems++;
  table->m_numberOfInserts++;
  return node->m_data;
}

void* KxHashTableFind(KxHashTable* table, const void* key) {
  if (table == NULL) return NULL;
  for (KxHashTableBucket* n = *KxHashTableBucketPtr(table, key); n != NULL; n = n->m_next) {
    if (table->m_compareFunc(n->m_key, key) == 0) return n->m_data;
  }
  return NULL;
}

void* KxHashTableRemove(KxHashTable* table, const void* key) {
  if (table == NULL) return NULL;
  /* Walks the address of each link instead of the node, so unlinking the head and unlinking a
     later node are the same assignment. */
  KxHashTableBucket** link = KxHashTableBucketPtr(table, key);
  for (; *link != NULL; link = &(*link)->m_next) {
    KxHashTableBucket* n = *link;
    if (table->m_compareFunc(n->m_key, key) != 0) continue;
    *link = n->m_next;
    /* A copy goes away with its node, so 1 merely reports success; a referenced value passes back
       to the caller. */
    void* result = IsInline(n) ? (void*)1 : n->m_data;
    free(n);
    table->m_numberOfItems--;
    table->m_numberOfRemoval++;
    return result;
  }
  return NULL;
}

void* KxHashTableGetNdex(KxHashTable* table, uint64_t index) {
  if (table == NULL || index >= table->m_numberOfItems) return NULL;
  for (uint64_t b = 0; b < table->m_numberOfBuckets; ++b) {
    for (KxHashTableBucket* n = table->m_table[b]; n != NULL; n = n->m_next) {
      if (index == 0) return n->m_data;
      --index;
    }
  }
  return NULL;
}

uint64_t KxHashTableGetNumberOfItems(const KxHashTable* table) { return table ? table->m_numberOfItems : 0; }
uint64_t KxHashTableGetNumberOfBuckets(const KxHashTable* table) { return table ? table->m_numberOfBuckets : 0; }
