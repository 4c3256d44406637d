/*
 * Checks the hash table's counters, its two ways of holding a value, its handling of equal keys
 * and its answers to null or zero arguments. The tests use small integers cast to pointers as keys
 * and let a unique_ptr destroy each table, so a leak checker also sees what destruction leaves
 * behind.
 */
#include "KxHashTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

// In a table of 3 buckets, keys 1, 2 and 3 land in buckets 1, 2 and 0.
uint64_t SmallHash(const void* key) { return reinterpret_cast<uintptr_t>(key) % 7; }
int Compare(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// The result must not be dereferenced; the hash and compare functions above look at its numeric
// value.
const void* Key(uintptr_t k) { return reinterpret_cast<const void*>(k); }

struct TableDeleter {
  void operator()(KxHashTable* t) const { KxHashTableDestroy(t); }
};
using Table = std::unique_ptr<KxHashTable, TableDeleter>;

TEST(KxHashTable, CountersTrackInsertsAndRemovals) {
  Table t(KxHashTableCreate(3, SmallHash, Compare));
  int v = 5;
  for (uintptr_t k = 1; k <= 3; ++k) ASSERT_NE(nullptr, KxHashTableInsert(t.get(), Key(k), &v, sizeof v));
  EXPECT_EQ(reinterpret_cast<void*>(1), KxHashTableRemove(t.get(), Key(2)));
  EXPECT_EQ(2u, t->m_numberOfItems);
  EXPECT_EQ(3u, t->m_numberOfInserts);
  EXPECT_EQ(1u, t->m_numberOfRemoval);
  EXPECT_EQ(nullptr, KxHashTableRemove(t.get(), Key(2)));
  // Two items remain, so index 2 is one past the end and index 1 is the last that answers.
  EXPECT_EQ(nullptr, KxHashTableGetNdex(t.get(), 2));
  EXPECT_NE(nullptr, KxHashTableGetNdex(t.get(), 1));
}

TEST(KxHashTable, CopiedValuesAreCopiesAndReferencedOnesAreTheCallers) {
  Table t(KxHashTableCreate(1, SmallHash, Compare));
  int value = 42;
  int* copy = static_cast<int*>(KxHashTableInsert(t.get(), Key(1), &value, sizeof value));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(&value, copy);
  EXPECT_EQ(42, *copy);
  // A referenced value is handed back on removal and not freed (ASan would see a double free).
  void* owned = std::malloc(16);
  EXPECT_EQ(owned, KxHashTableInsert(t.get(), Key(2), owned, 0));
  EXPECT_EQ(owned, KxHashTableRemove(t.get(), Key(2)));
  std::free(owned);
  // One left by reference is freed with the table (LeakSanitizer checks).
  KxHashTableInsert(t.get(), Key(3), std::malloc(8), 0);
}

TEST(KxHashTable, EqualKeysStaySideBySideAndTheFirstMetIsFound) {
  // One bucket puts both nodes in the same chain.
  Table t(KxHashTableCreate(1, SmallHash, Compare));
  int a = 1, b = 2;
  KxHashTableInsert(t.get(), Key(9), &a, sizeof a);
  KxHashTableInsert(t.get(), Key(9), &b, sizeof b);
  EXPECT_EQ(2u, KxHashTableGetNumberOfItems(t.get()));
  EXPECT_EQ(1, *static_cast<int*>(KxHashTableFind(t.get(), Key(9))));
  // Takes out the first match, the head holding 1, after which the node holding 2 is met.
  KxHashTableRemove(t.get(), Key(9));
  EXPECT_EQ(2, *static_cast<int*>(KxHashTableFind(t.get(), Key(9))));
}

TEST(KxHashTable, RefusesZeroBucketsAndNullTables) {
  EXPECT_EQ(nullptr, KxHashTableCreate(0, SmallHash, Compare));
  EXPECT_EQ(nullptr, KxHashTableInsert(nullptr, Key(1), nullptr, 0));
  EXPECT_EQ(0u, KxHashTableGetNumberOfItems(nullptr));
  KxHashTableDestroy(nullptr);
}

}  // namespace
