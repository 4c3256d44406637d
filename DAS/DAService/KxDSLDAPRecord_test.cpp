/*
 * Checks the snapshot body byte for byte, the attribute count, the record comparison and the NTLM
 * identity. Records come from BuildRecord, go through Save into a file in a temporary directory
 * and are loaded back after a seek to its start, so that comparing them with the source covers
 * both directions. Damaged bodies are told apart by the logged message, since Load itself gives
 * just false.
 */
#include "KxDSLDAPRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "DirsyncRecordBuilder.h"
#include "KxBase64Decoder.h"
#include "KxDASFilter.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

using kxtest::BuildRecord;

class KxDSLDAPRecordTest : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::ResetPlatform(); }
  // A file holding `bytes`, open for reading and writing.
  KxDSFile& BodyFile(const std::string& bytes = std::string()) {
    // The mode rb+ opens an existing file and does not create one, so the bytes are written first,
    // even when there are none.
    kxtest::WriteFile("body.bin", bytes);
    file = std::make_unique<KxDSFile>();
    file->Open(KxPath("body.bin"), "rb+");
    return *file;
  }
  std::string FileBytes() {
    // The bytes are read back through a second stream, so buffered ones must reach the file first.
    file->Flush();
    std::ifstream in("body.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Members are built in declaration order and destroyed in reverse: the platform is reset before
  // the log capture starts, and the file object goes before the temporary directory does.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::TempCwd cwd;
  // Debug level is needed because operator== logs the two sizes at that severity.
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  std::unique_ptr<KxDSFile> file;
};

// The bytes hold NULs, so the length 52 is given. The literals are split after hex escapes because
// the next letter, such as the c of cn=a, is a hex digit and would be taken into the escape. After
// the leading DN and GUID the map follows in name order: cn with id 2, dn with 0, objectGUID with
// 1.
const std::string kExampleBody(
    "LDRC\x02\x00\x00\x03\x00\x04"
    "cn=a\x02\x00\x01\x03\x01\x04"
    "AAEC\x02\x00\x02\x03\x00\x01"
    "a\x02\x00\x00\x03\x00\x04"
    "cn=a\x02\x00\x01\x03\x01\x04"
    "AAEC\x04",
    52);

TEST_F(KxDSLDAPRecordTest, ExampleBodyRoundTrip) {
  auto record = BuildRecord({{"dn", "cn=a"}, {"objectGUID", "AAEC", true}, {"cn", "a"}});
  StringVector_t names;
  ASSERT_TRUE(record->Save(&BodyFile(), names));
  EXPECT_EQ(kExampleBody, FileBytes());
  EXPECT_EQ((StringVector_t{"dn", "objectGUID", "cn"}), names);
  // A second record reuses the ids.
  ASSERT_TRUE(record->Save(file.get(), names));
  EXPECT_EQ(3u, names.size());

  KxDSLDAPRecord loaded;
  // Save left the position behind the second body. Load reads the first one and stops at its end
  // entry.
  ASSERT_TRUE(file->SeekDSFile(0));
  ASSERT_TRUE(loaded.Load(file.get(), names));
  EXPECT_EQ(3u, loaded.Values().size());
  EXPECT_EQ(3u, loaded.GetValuesSize());
  EXPECT_EQ("cn=a", loaded.GetDN());
  EXPECT_EQ("AAEC", loaded.GetGUID());
  EXPECT_TRUE(loaded.GUID().IsBase64());
  EXPECT_TRUE(loaded == *record);
}

TEST_F(KxDSLDAPRecordTest, DamagedBodiesAreRefused) {
  const StringVector_t names = {"dn", "objectGUID", "cn"};
  // The inputs break different checks: a wrong mark, an unknown entry type 5, id 3 in a table of
  // three names, and an id cut after one of its two bytes.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {{"LDRX\x04", "Invalid LDAP record ID"},
               {std::string("LDRC\x05", 5), "Invalid LDAP record data ID"},
               {std::string("LDRC\x02\x00\x03", 7), "Invalid LDAP attribute ID"},
               {std::string("LDRC\x02\x00", 6), "Failed to read LDAP attribute ID"}};
  for (const Case& c : cases) {
    capture.Clear();
    KxDSLDAPRecord record;
    EXPECT_FALSE(record.Load(&BodyFile(c.bytes), names)) << c.message;
    EXPECT_TRUE(capture.Contains(c.message)) << c.message;
  }
  KxDSLDAPRecord plain;
  ASSERT_TRUE(plain.Load(&BodyFile(std::string("LDRC\x02\x00\x02\x03\x02\x01x\x04", 12)), names));
  EXPECT_FALSE(plain.Values("cn")->begin()->IsBase64());
}

TEST_F(KxDSLDAPRecordTest, ComparisonCountsAndIgnoredAttributes) {
  auto previous = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"cn", "A"}});
  auto fresh = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"cn", "A"}, {"sn", "x"}});
  EXPECT_FALSE(*previous == *fresh);
  EXPECT_TRUE(capture.Contains("Sizes are 3 and 4"));
  // Set before the records are built, since AddValue asks at that moment whether an attribute is
  // ignored; both records then count 2.
  KxLDAPRecord::IgnoreAttribute("KxNestedGroup");
  auto ignoredA = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"KxNestedGroup", "1"}});
  auto ignoredB = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"KxNestedGroup", "2"}});
  EXPECT_TRUE(*ignoredA == *ignoredB);

  fresh->SetLDIFState(KxDSLDAPRecord::eDelete, previous.get());
  EXPECT_EQ(KxDSLDAPRecord::eDelete, previous->GetLDIFState());
  EXPECT_EQ(nullptr, previous->GetExistingRecord());
  EXPECT_EQ(previous.get(), fresh->GetExistingRecord());
}

// A primary group no registered group resolves stores nothing, so it must
// not count: else the record never equals its own snapshot copy, and every
// run reports it changed.
TEST_F(KxDSLDAPRecordTest, AnUnresolvedPrimaryGroupCountsNoAttribute) {
  auto fresh = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"primaryGroupID", "513"}}, "dc1");
  EXPECT_EQ(2u, fresh->GetValuesSize());
  StringVector_t names;
  ASSERT_TRUE(fresh->Save(&BodyFile(), names));
  KxDSLDAPRecord loaded("dc1");
  ASSERT_TRUE(file->SeekDSFile(0));
  ASSERT_TRUE(loaded.Load(file.get(), names));
  EXPECT_TRUE(loaded == *fresh);
}

// An attribute a filter empties leaves the record: the count must follow,
// else the record never equals its snapshot copy and every run reports it
// changed. An attribute that keeps a value still counts.
TEST_F(KxDSLDAPRecordTest, AnAttributeAFilterEmptiesCountsNoMore) {
  const KxDASFilter dropAll(".*", "", REGEX);
  const KxDASFilter rename("A", "B", REGEX);
  auto fresh =
      BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"cn", "A"}, {"description", "gone"}, {"sn", "A"}});
  // Of five attributes, description and sn go, which leaves 3. The second call turns cn from A
  // into B but removes nothing, so the count stays.
  fresh->ApplyFilters({&rename, &dropAll}, {"description", "sn"}, {});
  ASSERT_EQ(nullptr, fresh->Values("description"));
  ASSERT_EQ(nullptr, fresh->Values("sn"));
  fresh->ApplyFilters({&rename}, {"cn"}, {});
  EXPECT_EQ("B", fresh->Values("cn")->begin()->Value());
  EXPECT_EQ(3u, fresh->GetValuesSize());
  StringVector_t names;
  ASSERT_TRUE(fresh->Save(&BodyFile(), names));
  KxDSLDAPRecord loaded;
  ASSERT_TRUE(file->SeekDSFile(0));
  ASSERT_TRUE(loaded.Load(file.get(), names));
  EXPECT_TRUE(loaded == *fresh);
}

TEST_F(KxDSLDAPRecordTest, NtlmIdentity) {
  const StringMap_t map = {{"", "DEF"}, {"DC=corp", "CORP"}, {"DC=east,DC=corp", "EAST"}};
  struct Case {
    const char* dn;
    const char* identity;
  } cases[] = {{"CN=Ann,OU=Sales,DC=east,DC=corp", "EAST\\ann"},
               {"CN=Ann,OU=Sales,DC=west,DC=corp", "CORP\\ann"},
               {"CN=Ann,OU=Sales,DC=other", "DEF\\ann"}};
  for (const Case& c : cases) {
    auto record = BuildRecord({{"dn", c.dn}, {"sAMAccountName", "ann"}});
    EXPECT_EQ(c.identity, record->SetNTLMIdentity(map));
    EXPECT_EQ(c.identity, record->Values("NTLMIdentity")->begin()->Value());
  }
  // There is no sAMAccountName, so cn gives the account; with an empty map the part before the
  // backslash stays empty.
  EXPECT_EQ("\\ann", BuildRecord({{"dn", "CN=x"}, {"cn", "ann"}})->SetNTLMIdentity({}));
  auto nobody = BuildRecord({{"dn", "CN=x"}});
  EXPECT_EQ("", nobody->SetNTLMIdentity(map));
  EXPECT_EQ(1u, nobody->Values().size());
  auto encoded = BuildRecord(
      {{"dn", KxBase64Decoder::encode("CN=\xC3\x85sa,DC=corp", false), true}, {"sAMAccountName", "asa"}});
  // The DN is decoded before the keys are searched. The returned text is plain, the stored value
  // Base64.
  EXPECT_EQ("CORP\\asa", encoded->SetNTLMIdentity(map));
  const KxLDAPRecord::LDAPValue& identity = *encoded->Values("NTLMIdentity")->begin();
  EXPECT_TRUE(identity.IsBase64());
  EXPECT_EQ(KxBase64Decoder::encode("CORP\\asa", false), identity.Value());
}

}  // namespace
