/*
 * Exercises the deque, the address value and the shared memory block through their public
 * functions, looking into the records where the layout matters. The deque tests collect destructor
 * calls in g_destroyed, so order and null elements can be compared as a list. The shared memory
 * tests run on a small static block, a mapped file and a large anonymous mapping, and each one
 * detaches or unmaps what it set up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "KxCEDeque.h"
#include "KxCEIPAddress.h"
#include "KxCESharedMemory.h"
#include "KxTestEngine.h"

namespace {

// Shared by all lists created with Record, so it must be cleared before each destruction that is
// checked.
std::vector<void*> g_destroyed;
void Record(void* data) { g_destroyed.push_back(data); }

TEST(KxCEDeque, PoppedNodeIsReusedAndDestroyCallsTheDestructor) {
  int a = 1, b = 2, c = 3;
  KxCEDeque* list = KxCEDequeInit(Record);
  KxCEDequeNode* node = KxCEDequePushBack(list, &a);
  EXPECT_EQ(&a, KxCEDequePopFront(list));
  EXPECT_EQ(nullptr, list->m_head);
  EXPECT_EQ(nullptr, list->m_tail);
  EXPECT_EQ(0u, KxCEDequeSize(list));
  // The popped node was parked as the spare, so the same address must come back.
  EXPECT_EQ(node, KxCEDequePushBack(list, &a));
  // A null destination appends c after a; the next call puts b behind the front, giving a, b, c.
  KxCEDequeInsert(list, nullptr, &c);
  KxCEDequeInsert(list, KxCEDequeFront(list), &b);
  EXPECT_EQ(1, KxCEDequeValidate(list));
  EXPECT_EQ(&b, KxCEDequeNodeData(KxCEDequeNodeRight(KxCEDequeFront(list))));
  EXPECT_EQ(&c, KxCEDequeNodeData(KxCEDequeBack(list)));
  EXPECT_EQ(&b, KxCEDequeFindAndDelete(list, &b));
  EXPECT_EQ(nullptr, KxCEDequeExists(list, &b));
  // Takes up the spare left by deleting b, so the destruction below sees three elements and no
  // null.
  KxCEDequeInsert(list, KxCEDequeFront(list), &b);
  g_destroyed.clear();
  KxCEDequeDestroy(list);
  EXPECT_EQ((std::vector<void*>{&a, &b, &c}), g_destroyed);
  g_destroyed.clear();

  // A popped node that waits for reuse is destroyed with a null element.
  list = KxCEDequeInit(Record);
  KxCEDequePush(list, &a);
  KxCEDequePush(list, &b);
  KxCEDequePush(list, &c);
  KxCEDequePop(list);
  KxCEDequeDestroy(list);
  EXPECT_EQ((std::vector<void*>{&a, &b, nullptr}), g_destroyed);
  EXPECT_EQ(1, KxCEDequeEmpty(nullptr));
}

TEST(KxCEIPAddress, AssignsComparesAndPrints) {
  struct in6_addr loop6;
  inet_pton(AF_INET6, "::1", &loop6);
  uint32_t words[4];
  std::memcpy(words, &loop6, 16);
  KxCEIPAddress a{};
  ASSERT_EQ(&a, KxCEIPAddressAssign(&a, 4, words, KX_NETWORK_BYTE_ORDER));
  // Loopback is the words 0, 0, 0, 1: the upper half is 0 and the lower half is 1.
  EXPECT_EQ(0u, a.ipAddress.u6_addr64[0]);
  EXPECT_EQ(1u, a.ipAddress.u6_addr64[1]);
  EXPECT_EQ(0, KxCEIPAddressIsZero(&a));
  EXPECT_EQ(nullptr, KxCEIPAddressAssign(&a, 3, words, KX_HOST_BYTE_ORDER));

  // The second value differs from all ones in its lowest bit only, which must be enough to fail
  // the "none" test.
  uint32_t all = 0xFFFFFFFFu, almost = 0xFFFFFFFEu;
  KxCEIPAddress none{}, notNone{};
  KxCEIPAddressAssign(&none, 1, &all, KX_HOST_BYTE_ORDER);
  KxCEIPAddressAssign(&notNone, 1, &almost, KX_HOST_BYTE_ORDER);
  EXPECT_EQ(1, KxCEIPAddressIsNone(&none));
  EXPECT_EQ(0, KxCEIPAddressIsNone(&notNone));
  EXPECT_EQ(0, KxCEIPAddressIsEqual(&none, &notNone));
  // Null is the one input on which these two calls disagree.
  EXPECT_EQ(1, KxCEIPAddressIsZero(nullptr));
  EXPECT_EQ(0, KxCEIPAddressIsAny(nullptr));

  char text[64];
  struct in6_addr doc;
  inet_pton(AF_INET6, "2001:db8::1", &doc);
  std::memcpy(words, &doc, 16);
  KxCEIPAddressAssign(&a, 4, words, KX_NETWORK_BYTE_ORDER);
  KxCEIPAddressToString(&a, text, sizeof text, 1);
  EXPECT_STREQ("[2001:db8::1]", text);
  uint32_t v4 = 0x0A010203u;
  KxCEIPAddressAssign(&a, 1, &v4, KX_HOST_BYTE_ORDER);
  KxCEIPAddressToString(&a, text, sizeof text, 1);
  EXPECT_STREQ("10.1.2.3", text);
}

class KxSharedMemoryTest : public kxurldbtest::EngineTest {};

TEST_F(KxSharedMemoryTest, HandleSetFollowsTheSharedVersion) {
  // Reader mode attaches without building pools, so a small zeroed block is enough.
  alignas(8) static unsigned char block[4096];
  KxCESharedModeParams params{};
  params.m_mode = KX_MEM_READER;
  params.m_data = block;
  ASSERT_EQ(0, KxCESharedMemoryInit(KX_MEM_READER, &params));
  EXPECT_EQ(110, KxCESharedMemoryInit(KX_MEM_READER, &params));
  KxCESharedMemory* shared = KxCESharedMemoryGet();
  // Version 5 gives the writer 5 % 4 = 1 and the reader the set before it, 0. Version 4 gives 0
  // and, wrapping round, 3.
  struct Case {
    uint64_t version;
    KxMemoryEnvironmentMode mode;
    int set;
  } cases[] = {{5, KX_MEM_WRITER, 1}, {5, KX_MEM_READER, 0}, {4, KX_MEM_WRITER, 0}, {4, KX_MEM_READER, 3}};
  for (const auto& c : cases) {
    shared->m_version = c.version;
    g_sharedMode->m_mode = c.mode;
    EXPECT_EQ(&shared->m_handles[c.set], KxCESharedMemoryGetCurrentHandlesControlBlock()) << c.version;
  }
  g_sharedMode->m_mode = KX_MEM_READER;
  shared->m_version = 9;
  // A reader does not advance the version; it copies the 9 found in the block.
  KxCESharedMemoryHandlesVersionIncrement();
  EXPECT_EQ(9u, g_sharedMode->m_handlesVersion);
  KxCESharedMemoryDestroy();
}

TEST_F(KxSharedMemoryTest, MappedFileIsRoundedAndPrivateToItsOwner) {
  // 1001 is rounded up to the next multiple of 8, which is 1008.
  KxCESharedMemoryHandle* h = KxCESharedMemoryHandleInit("block.map", 1001, 1, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1008u, h->m_size);
  struct stat st;
  ASSERT_EQ(0, stat("block.map", &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1008, st.st_size);
  // Touches the last rounded byte, which exists only if the file was extended to the full size.
  static_cast<char*>(h->m_buffer)[1007] = 'x';
  EXPECT_EQ(0, KxCESharedMemoryHandleFlush(h));
  KxCESharedMemoryHandleDestroy(h);
  EXPECT_EQ(nullptr, KxCESharedMemoryHandleInit(nullptr, 8, 1, nullptr));
}

TEST_F(KxSharedMemoryTest, SharedModeCarvesHandleSetsFromTheDatabaseSlots) {
  // 8 GiB, mapped without reserving swap, so only the pages touched need memory.
  const uint64_t size = 8589934592ull;
  KxCESharedMemoryHandle* h = KxCESharedMemoryHandleInit("anon", size, 2, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, KxCESharedMemoryHandleFlush(h));
  KxCategorizationEngineMemoryEnvironmentParams env{};
  env.m_mode = KX_MEM_SHARED;
  env.m_data = h->m_buffer;
  env.m_dataSize = size;
  env.m_numberOfHandles = 7;  // eight per set
  ASSERT_EQ(0, KxCategorizationEngineSetMemoryEnvironment(&env));
  uint64_t db, rtu, cdb, handle;
  ASSERT_EQ(0, KxCategorizationEngineMECheckCalculateSizes(&env, &db, &rtu, &cdb, &handle));
  KxCESharedMemory* shared = KxCESharedMemoryGet();
  ASSERT_EQ(h->m_buffer, shared);
  // Four sets of eight handles at 1 MiB each, 33554432 bytes, all charged to the database share.
  const uint64_t handleSets = 4ull * 8 * 0x100000;
  for (int slot = 0; slot < 2; ++slot) {
    // The 328 bytes are the block header, which also comes out of the database share.
    EXPECT_EQ(db - 328 - handleSets, shared->m_database[slot].m_pool.m_totalSize);
    EXPECT_EQ(rtu, shared->m_rtu[slot].m_pool.m_totalSize);
  }
  for (int set = 0; set < 4; ++set) {
    EXPECT_EQ(8ull * 0x100000, shared->m_handles[set].m_pool.m_totalSize);
    EXPECT_NE(nullptr, shared->m_handles[set].m_data);
  }
  // The global pool is active only while the block is carved up and must not stay selected.
  EXPECT_EQ(nullptr, g_memoryPool);
  // The engine goes first, because its block lies inside the mapping released next.
  KxCategorizationEngineDestroy();
  KxCESharedMemoryHandleDestroy(h);
}

}  // namespace
