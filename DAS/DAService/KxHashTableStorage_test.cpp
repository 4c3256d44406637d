/*
 * Runs the hash table against real scratch files and checks the values that come back, the size
 * and presence of the file, and the log. Text supplies a value to Insert and collects values from
 * Lookup, Walker drives Process, and Colliding makes different keys share a hash by overriding
 * HashOf. Tables from GetInstance sit in a registry shared by the process, so the fixture resets
 * the platform before and after each test.
 */
#include "KxHashTableStorage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "KxFileSystem.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

// A value that records every Read in order.
class Text : public KxHashTableStorage::Storable {
 public:
  explicit Text(std::string value = "") : m_value(std::move(value)) {}
  bool Write(KxDSFile& file) const override { return file.Write(m_value); }
  bool Read(KxDSFile& file) override {
    std::string value;
    if (!file.Read(value)) return false;
    reads.push_back(value);
    return true;
  }
  std::vector<std::string> reads;

 private:
  std::string m_value;
};

// Reads the key and the value of each entry; refuses entry `refuse`.
class Walker : public KxHashTableStorage::Processor {
 public:
  explicit Walker(int refuse) : m_refuse(refuse) {}
  bool Write(KxDSFile&) const override { return false; }
  bool Read(KxDSFile& file) override {
    // Key and value are read in one call because a unique table, the kind walked here, writes both
    // as one chunk.
    std::string key, value;
    return file.Read(key) && file.Read(value);
  }
  // The count goes up before the test, so entries are numbered from 1 and a `refuse` of 0 matches
  // none of them.
  bool Process() override { return ++calls != m_refuse; }
  int calls = 0;

 private:
  int m_refuse;
};

// Files every key under one hash.
class Colliding : public KxHashTableStorage {
 public:
  // Calls the protected constructor directly, so the test owns the table on its stack and needs no
  // Release.
  Colliding(const std::string& name, bool unique) : KxHashTableStorage(name, 7, unique) {}

 protected:
  std::size_t HashOf(const std::string&) const override { return 42; }
};

std::size_t FileSize(const std::string& path) { return KxFileSystem::GetFileSize(path); }

class KxHashTableStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Built before SetUp and destroyed after TearDown, so both resets run while it is in place.
  kxtest::TempCwd cwd;
};

TEST_F(KxHashTableStorageTest, Hash) {
  // "ab" is 97 * 65599 + 98 = 6363201. The byte E9 counts as -23, which alone wraps to 2^64 - 23
  // and after "a" gives 6363103 - 23 = 6363080.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"a", 97}, {"ab", 6363201}, {"abc", 417419622498ULL}, {"\xE9", 0xFFFFFFFFFFFFFFE9ULL},
      {"a\xE9", 6363080}};
  for (const auto& [key, hash] : cases) EXPECT_EQ(hash, KxHashTableStorage::Hash(key)) << key;
}

TEST_F(KxHashTableStorageTest, UniqueTableKeepsTheFirstValue) {
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("u.dat", 200003, true);
  ASSERT_NE(nullptr, table);
  EXPECT_TRUE(table->Insert("k", Text("first")));
  // A repeated key is a success, not an error; the file size checked below shows that "second" was
  // not written.
  EXPECT_TRUE(table->Insert("k", Text("second")));
  Text value;
  EXPECT_TRUE(table->Lookup("k", value));
  EXPECT_EQ(std::vector<std::string>{"first"}, value.reads);
  EXPECT_EQ(1u + 1 + 1 + 5, FileSize("u.dat"));  // key "k", value "first": one chunk
  KxHashTableStorage::Release(table);
}

TEST_F(KxHashTableStorageTest, KeysWithEqualHashesKeepTheirOwnValues) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    Colliding table("c.dat", unique);
    EXPECT_TRUE(table.Insert("one", Text("1")));
    EXPECT_TRUE(table.Insert("two", Text("2")));
    Text one, two, three;
    EXPECT_TRUE(table.Lookup("one", one));
    EXPECT_TRUE(table.Lookup("two", two));
    // "three" has the same hash as the stored keys, so this false can come only from comparing the
    // key text in the file.
    EXPECT_FALSE(table.Lookup("three", three));
    EXPECT_EQ(std::vector<std::string>{"1"}, one.reads);
    EXPECT_EQ(std::vector<std::string>{"2"}, two.reads);
  }
}

TEST_F(KxHashTableStorageTest, NonUniqueTableReadsEveryValueInOrder) {
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("n.dat", 200003, false);
  EXPECT_TRUE(table->Insert("k", Text("first")));
  EXPECT_TRUE(table->Insert("k", Text("second")));
  Text value;
  EXPECT_TRUE(table->Lookup("k", value));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), value.reads);
  // Each short string takes one byte more than its text: 2 for "k", 6 for "first" and 7 for
  // "second".
  EXPECT_EQ(2u + 6 + 7, FileSize("n.dat"));  // the key once

  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  Text missing;
  EXPECT_FALSE(table->Lookup("absent", missing));
  // A key that is absent is a normal result of Lookup and must leave no log line, even at debug
  // level.
  EXPECT_TRUE(capture.Lines().empty());
  KxHashTableStorage::Release(table);
}

TEST_F(KxHashTableStorageTest, RegistryCountsReferences) {
  EXPECT_EQ(nullptr, KxHashTableStorage::GetInstance("r.dat", 0, false));
  KxHashTableStorage* first = KxHashTableStorage::GetInstance("r.dat", 11, true);
  // For a name already registered, size and uniqueness are not used, so 0 finds the table instead
  // of giving null.
  KxHashTableStorage* second = KxHashTableStorage::GetInstance("r.dat", 0, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, KxHashTableStorage::GetInstance("r.dat", 99, false));
  // Three calls returned the table, so it takes three Releases to destroy it; the insert after
  // this one shows it still works.
  KxHashTableStorage::Release(first);
  first->Insert("k", Text("v"));
  EXPECT_TRUE(KxFileSystem::Exists("r.dat"));
  KxHashTableStorage::Release(first);
  EXPECT_TRUE(KxFileSystem::Exists("r.dat"));
  KxHashTableStorage::Release(first);
  EXPECT_FALSE(KxFileSystem::Exists("r.dat"));
  EXPECT_EQ(nullptr, KxHashTableStorage::GetInstance("r.dat", 0, false));
  KxHashTableStorage::Release(nullptr);
}

TEST_F(KxHashTableStorageTest, ReleaseAllEmptiesTheTables) {
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("a.dat", 13, true);
  table->Insert("k", Text("v"));
  KxHashTableStorage::ReleaseAll();
  EXPECT_TRUE(capture.Contains("Hash table a.dat is closed."));
  EXPECT_FALSE(KxFileSystem::Exists("a.dat"));
  Text value;
  EXPECT_FALSE(table->Lookup("k", value));
  // Size 0 cannot create a table, so getting the same pointer proves that ReleaseAll left it
  // registered.
  EXPECT_EQ(table, KxHashTableStorage::GetInstance("a.dat", 0, true));
}

TEST_F(KxHashTableStorageTest, LongKeysAndAStoppedWalk) {
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("w.dat", 3, true);
  const std::string longKey(128, 'L');
  const std::string longerKey(300, 'M');
  EXPECT_TRUE(table->Insert(longKey, Text("l")));
  EXPECT_TRUE(table->Insert(longerKey, Text("m")));
  EXPECT_TRUE(table->Insert("short", Text("s")));
  Text value;
  EXPECT_TRUE(table->Lookup(longKey, value));
  EXPECT_TRUE(table->Lookup(longerKey, value));
  // One Text served both lookups, so its list holds the result of each in call order.
  EXPECT_EQ((std::vector<std::string>{"l", "m"}), value.reads);

  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  Walker all(0);
  EXPECT_TRUE(table->Process(all));
  EXPECT_EQ(3, all.calls);
  Walker refusing(2);
  // The walk ends at the second of three entries, so the count stays at 2 and Process logs the
  // refusal as an error.
  EXPECT_FALSE(table->Process(refusing));
  EXPECT_EQ(2, refusing.calls);
  EXPECT_TRUE(capture.Has(kstr::diag::LV_ERROR, "Failed to process hash table entry."));
}

}  // namespace
