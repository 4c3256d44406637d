/*
 * The tests drive directory records through their public calls and check which values stay stored.
 * They cover SIDs and the per-server lookup from a primary group number to a group DN, the mail
 * rules, attribute names, the search for a CN's end in a DN, and the Base64 flag. Attribute names,
 * rules and the SID map belong to the whole process, so the fixture resets the platform around
 * each test. Order matters in two places: a group's SID is added before a user refers to it, and
 * addresses are entered in the hash table before records are validated.
 */
#include "KxLDAPRecord.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "DirsyncRecordBuilder.h"
#include "KxBase64Decoder.h"
#include "KxHashTableStorage.h"
#include "LoadCountingStorable.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

using kxtest::BuildRecord;

class KxLDAPRecordTest : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::ResetPlatform(); }
  // This member is built with the fixture, so the reset also happens before the test body,
  // whatever an earlier test left behind; TearDown does the same afterwards.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
};

// Revision 1, authority 5, then the given sub-authorities little-endian.
std::string RecordSid(std::initializer_list<std::uint32_t> subs) {
  // The header takes 8 bytes, so n sub-authorities give 8 + 4n bytes; the second byte holds n.
  std::string sid = {1, static_cast<char>(subs.size()), 0, 0, 0, 0, 0, 5};
  // The lowest byte goes first: 500 is 0x1F4 and is appended as F4 01 00 00.
  for (std::uint32_t s : subs)
    for (int i = 0; i < 4; ++i) sid += static_cast<char>(s >> (8 * i) & 0xFF);
  return sid;
}

// Adding a group's SID files its DN under the last sub-authority, here 500, for that server. A
// later primaryGroupID of 500 on the same server is then stored as a memberOf value with that DN.
TEST_F(KxLDAPRecordTest, SidRegistersGroupAndResolvesPrimaryGroupPerServer) {
  auto group = BuildRecord({{"dn", "CN=Staff,DC=x"}}, "srv");
  // Five sub-authorities make 28 bytes, the full length SIDToString reads.
  group->AddValue("objectSid", RecordSid({21, 1, 2, 3, 500}), false, false, false);
  bool b64 = false;
  EXPECT_EQ("S-1-5-21-1-2-3-500", group->GetAttributeValue("objectSid", b64, false));
  EXPECT_EQ(500u, group->GetPrimaryGroupID());
  // The same identifier again keeps the first DN.
  auto other = BuildRecord({{"dn", "CN=Other,DC=x"}}, "srv");
  other->AddValue("objectSid", RecordSid({21, 1, 2, 3, 500}), false, false, false);

  auto user = BuildRecord({{"dn", "CN=Ann,DC=x"}}, "srv");
  // AddValue returns true both here and in the unresolved case below, so only the look at memberOf
  // tells them apart.
  EXPECT_TRUE(user->AddValue("primaryGroupID", "500", false, false, false));
  ASSERT_NE(nullptr, user->Values("memberOf"));
  EXPECT_EQ("CN=Staff,DC=x", user->Values("memberOf")->begin()->Value());
  EXPECT_EQ(nullptr, user->Values("primaryGroupID"));
  // Server "other" has no group filed under 500, so the number is dropped and no memberOf appears.
  auto elsewhere = BuildRecord({{"dn", "CN=Bob,DC=x"}}, "other");
  EXPECT_TRUE(elsewhere->AddValue("primaryGroupID", "500", false, false, false));
  EXPECT_EQ(nullptr, elsewhere->Values("memberOf"));
}

TEST_F(KxLDAPRecordTest, ShortSidsAreReadAsZeroPaddedAndLogged) {
  kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
  const std::string sixteen = RecordSid({21, 7});
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  const std::string five("\x01\x05\x00\x00\x00", 5);
  // Sixteen bytes hold only 21 and 7; the other three sub-authorities read as 0.
  EXPECT_EQ("S-1-5-21-7-0-0-0", KxLDAPRecord::SIDToString(sixteen));
  // The authority's last byte lies beyond the fifth byte, so the authority reads as 0 too.
  EXPECT_EQ("S-1-0-0-0-0-0-0", KxLDAPRecord::SIDToString(five));
  auto record = BuildRecord({{"dn", "CN=A"}});
  record->AddValue("objectSid", five, false, false, false);
  std::string sixteenBad = sixteen;
  // A count of 5 calls for 8 + 4 * 5 = 28 bytes while the string has 16, which are the two numbers
  // in the logged message.
  sixteenBad[1] = 5;  // claims five sub-authorities, holds two
  record->AddValue("objectSid", sixteenBad, false, false, false);
  EXPECT_TRUE(capture.Contains("Invalid SID value of size 5 received for DN CN=A"));
  EXPECT_TRUE(capture.Contains("Invalid SID value format 28 for size 16 received for DN CN=A"));
  EXPECT_EQ(0u, record->GetPrimaryGroupID());
  // Malformed SIDs are still kept as values; they just yield no primary group ID.
  EXPECT_EQ(2u, record->Values("objectSid")->size());
}

TEST_F(KxLDAPRecordTest, MailValidationLengthsDuplicatesAndEmptyRule) {
  kxtest::TempCwd cwd;
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("dup.dat", 1009, true);
  // The result is exactly n bytes long, as "@b.c" takes 4; with n = 4 nothing stands before the
  // "@".
  auto mail = [](std::size_t n) { return std::string(n - 4, 'a') + "@b.c"; };
  auto user = BuildRecord({{"dn", "CN=U"}, {"objectGUID", "g1"}, {"objectClass", "User"}, {"mail", mail(4)},
                           {"mail", mail(5)}, {"mail", mail(250)}, {"mail", mail(251)}, {"mail", mail(255)}});
  auto twin = BuildRecord({{"dn", "CN=T"}, {"objectGUID", "g2"}, {"objectClass", "User"}, {"mail", "x@dup.org"}});
  auto twin2 = BuildRecord({{"dn", "CN=T2"}, {"objectGUID", "g3"}, {"objectClass", "User"}, {"mail", "x@dup.org"}});
  // The table has to know the addresses of all records before the first IsValid, or the first of
  // two twins would pass.
  user->EmailToHashtable(table);
  twin->EmailToHashtable(table);
  twin2->EmailToHashtable(table);
  LoadCountingStorable probe;
  // The table and the validation have different upper limits: 251 bytes are still entered here,
  // yet IsValid below keeps 250 and drops 251.
  EXPECT_TRUE(table->Lookup(mail(251), probe));
  EXPECT_FALSE(table->Lookup(mail(255), probe));

  EXPECT_TRUE(user->IsValid(nullptr, table));
  StringSet_t kept;
  user->GetAttributeValues("mail", kept);
  EXPECT_EQ((StringSet_t{mail(5), mail(250)}), kept);
  // Both holders of a shared address fail, not just the later one.
  EXPECT_FALSE(twin->IsValid(nullptr, table));
  EXPECT_FALSE(twin2->IsValid(nullptr, table));
  EXPECT_NE(nullptr, twin->Values("mail"));  // the empty attribute stays

  // With the rule off, a user whose only address is bad stays valid, but the mail attribute is
  // removed altogether, unlike the emptied one above.
  KxLDAPRecord::SetNoEmptyEmail(false);
  auto bare = BuildRecord({{"dn", "CN=B"}, {"objectGUID", "g4"}, {"objectClass", "User"}, {"mail", "bad"}});
  EXPECT_TRUE(bare->IsValid(nullptr, nullptr));
  EXPECT_EQ(nullptr, bare->Values("mail"));
  KxLDAPRecord::SetNoEmptyEmail(true);
  auto noMail = BuildRecord({{"dn", "CN=N"}, {"objectGUID", "g5"}, {"objectClass", "User"}});
  EXPECT_FALSE(noMail->IsValid(nullptr, nullptr));
  // Mail rules apply to users; a group keeps even a malformed address.
  auto group = BuildRecord({{"dn", "CN=G"}, {"objectGUID", "g6"}, {"objectClass", "Group"}, {"mail", "bad"}});
  EXPECT_TRUE(group->IsValid(nullptr, nullptr));
  EXPECT_EQ(1u, group->Values("mail")->size());
  boost::regex pattern(".*@example\\.com");
  auto patterned = BuildRecord(
      {{"dn", "CN=P"}, {"objectGUID", "g7"}, {"objectClass", "User"}, {"mail", "a@example.com"}, {"mail", "a@else.org"}});
  // One address matching the pattern is enough: the other is dropped and the record stays valid.
  EXPECT_TRUE(patterned->IsValid(&pattern, nullptr));
  EXPECT_EQ(1u, patterned->Values("mail")->size());
  KxHashTableStorage::Release(table);
}

TEST_F(KxLDAPRecordTest, NamesAndCnPositions) {
  EXPECT_EQ("member", KxLDAPRecord::CheckAttributeName("uniqueMember"));
  EXPECT_EQ("memberOf", KxLDAPRecord::CheckAttributeName("primaryGroupID"));
  EXPECT_EQ("other", KxLDAPRecord::CheckAttributeName("other"));
  KxLDAPRecord::SetMemberOfAttribute("mail");
  EXPECT_EQ("memberOf", KxLDAPRecord::GetMemberOfAttribute());

  const std::size_t npos = std::string::npos;
  // The expected index counts the DN as written, escapes included: "CN=" plus "a\2Cb" is 3 + 5 =
  // 8. The CN must fill the whole value, so "ab" is not found in "aab", and without a closing
  // comma the result is npos.
  struct Case {
    const char* dn;
    const char* cn;
    std::size_t at;
  } cases[] = {{"CN=John Smith,OU=Users,DC=example", "John Smith", 13},
               {"CN=Smith\\, John,OU=Users", "Smith, John", 15},
               {"CN=a\\2Cb,OU=x", "a,b", 8},
               {"CN=a\\2cb,OU=x", "a,b", 8},
               {"CN=aab,OU=x", "ab", npos},
               {"CN=John Smith", "John Smith", npos},
               {"ab", "ab", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.at, KxLDAPRecord::FindCNInDN(c.dn, c.cn)) << c.dn;
}

TEST_F(KxLDAPRecordTest, ValuesFlagsCaseAndBase64Mail) {
  // Values compare by text alone, so the second "QUJD" counts as a duplicate although its flag
  // differs.
  auto record = BuildRecord({{"dn", "CN=A"}, {"cn", "QUJD", true}, {"cn", "QUJD", false}});
  EXPECT_EQ(1u, record->Values("cn")->size());
  EXPECT_TRUE(record->Values("cn")->begin()->IsBase64());  // the first stays

  // A Base64 mail value from a snapshot keeps the bytes it stands for.
  const std::string stored = KxBase64Decoder::encode("J\xC3\x96RG@X.ORG", false);
  // The flags say that the value is Base64 and already encoded, so it must not be encoded twice.
  // Mail is lower-cased on the decoded bytes: C3 96 becomes C3 B6.
  record->AddValue("mail", stored, true, true, false);
  const KxLDAPRecord::LDAPValue& mail = *record->Values("mail")->begin();
  EXPECT_TRUE(mail.IsBase64());
  EXPECT_EQ("j\xC3\xB6rg@x.org", mail.Decoded());

  auto upper = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"mail", "A@B.C"}, {"sn", "x"}});
  auto lower = BuildRecord({{"dn", "CN=A"}, {"objectGUID", "g"}, {"mail", "a@b.c"}, {"sn", "X"}});
  EXPECT_EQ("a@b.c", upper->Values("mail")->begin()->Value());
  // The mail values agree after lower-casing, so the difference comes from sn, where "x" and "X"
  // stay distinct.
  EXPECT_FALSE(*upper == static_cast<const KxLDAPRecord&>(*lower));
}

}  // namespace
