/*
 * Checks the nested group task at two levels: its DN escaping on its own, through a table of
 * inputs, and a whole group line run against a scripted directory. For the second, the fixture
 * configures one server with nested groups enabled, and the test installs a body that the job runs
 * in place of its usual work. The body builds the line, reads the groups and copies the counters
 * to locals, which are checked once the job has returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DirsyncJobFixture.h"
#include "DirsyncRecordBuilder.h"
#include "FakeQuery.h"
#include "KxDASDirSvcWork.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASNestedGroupTask.h"
#include "KxQueuedThreadPool.h"
#include "Query.h"

namespace {

typedef kstr::AuthHelper::Query Query;

TEST(KxDASNestedGroupTaskEscapeTest, EscapesEveryByteAndResolvesDnEscapes) {
  // Captures at debug level, because the bad-input message is a debug line.
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  // Among the cases, "\2C" keeps its capital letter because the pair is copied, "\z" keeps its
  // backslash as "\5c", and the lone backslash after x vanishes, leaving "\78".
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\\,b", "\\61\\2c\\62"},   {"a\\2Cb", "\\61\\2C\\62"}, {"a\\zb", "\\61\\5c\\7a\\62"},
      {"\xE9", "\\e9"},            {"x\\", "\\78"},            {"", ""},
      {"a\\\\b", "\\61\\5c\\62"},  {"a\\ ", "\\61\\20"},
  };
  for (const auto& c : cases) {
    // A copy, since escapeString rewrites its argument and the table is const.
    std::string s = c.in;
    KxDASNestedGroupTask::escapeString(s);
    EXPECT_EQ(c.out, s) << c.in;
  }
  EXPECT_TRUE(capture.Contains("escapeString got bad input [x\\]"));
}

class NestedGroupTest : public kxtest::DirsyncJobFixture {
 protected:
  void SetUp() override {
    DirsyncJobFixture::SetUp();
    pool.Start();
    // The option has to be set before the line is built: the task reads it in its constructor to
    // decide whether to open the DN table.
    Configure({{"srv", 389, "u", "p", {Context(kSales, 1)}}}, {{"EnableNestedGroup", "1"}},
              {{"Type", "2"}, {"EmailAddressAttr", "mail"}});
    ASSERT_EQ(0u, scheduler->UpdateFieldNames(false));
    job = std::make_unique<KxDASDirSvcWork>(*scheduler);
    job->SetThreadPool(&pool);
    forest = config.GetForest("srv");
  }
  // The job goes first, as it was given the address of the pool and a reference to the fixture's
  // scheduler.
  void TearDown() override {
    job.reset();
    pool.Stop();
    DirsyncJobFixture::TearDown();
  }
  // One group in the flat form that the task parses: each marked name followed by its value. The
  // cn is cut from the DN, so "cn=g1,ou=Sales,..." gives "g1" (two characters from position 3).
  // The GUID bytes run from guid * 16, so group 1 has 16 to 31 and group 2 has 32 to 47, with no
  // overlap.
  static std::vector<std::string> Group(const std::string& dn, int guid) {
    std::string bytes;
    for (int i = 0; i < 16; ++i) bytes += static_cast<char>(guid * 16 + i);
    return {Query::MarkAttribute("dn"), Query::MarkUnicode(dn, false), Query::MarkAttribute("cn"),
            Query::MarkUnicode(dn.substr(3, dn.find(',') - 3), false), Query::MarkAttribute("objectGUID"),
            Query::MarkUnicode(bytes, true)};
  }
  // Builds the same text as ProcessNestedGroups, so that the scripted answers belong to the
  // searches the task makes.
  static std::string NestedFilter(std::string dn) {
    KxDASNestedGroupTask::escapeString(dn);
    return "(&(objectCategory=Group)(sAMAccountName=*)(memberOf:1.2.840.113556.1.4.1941:=" + dn + "))";
  }

  const std::string kSales = "ou=Sales,DC=corp,DC=example";
  kxtest::FakeDirectory directory;
  kstr::NVC::Base::KxQueuedThreadPool pool{4, 4, 0};
  std::unique_ptr<KxDASDirSvcWork> job;
  KxDASLDAPForest* forest = nullptr;
};

// g1 and g2 are read directly; both contain n1 at some depth, and g1 also
// contains g2. Each group enters the chain once.
TEST_F(NestedGroupTest, EachGroupEntersTheChainOnce) {
  const std::string g1 = "cn=g1," + kSales, g2 = "cn=g2," + kSales, n1 = "cn=n1,ou=Deep," + kSales;
  std::vector<std::string> both = Group(g1, 1);
  const std::vector<std::string> second = Group(g2, 2);
  both.insert(both.end(), second.begin(), second.end());
  directory.Script(kSales, config.getLdapConfig().getGroupFilter(), Query::eSubtree, both);
  std::vector<std::string> fromG1 = Group(g2, 2);
  const std::vector<std::string> nested = Group(n1, 3);
  fromG1.insert(fromG1.end(), nested.begin(), nested.end());
  // Scripted at the root, not at kSales, because the nested search starts there. Nothing is
  // scripted for n1: a group found by nesting goes to the next task and is not expanded itself.
  directory.Script("DC=corp,DC=example", NestedFilter(g1), Query::eSubtree, fromG1);
  directory.Script("DC=corp,DC=example", NestedFilter(g2), Query::eSubtree, nested);

  // inService starts at 1 so that a body that never ran, or left early at an assertion, fails the
  // check for 0.
  std::uint32_t processed = 0, added = 0, inService = 1;
  KxDASDirSvc::SetTestBody([&](KxDASDirSvc&) {
    KxDASDSStorage& storage = KxDASDSStorage::GetStorage(config, "srv", "_grp");
    ASSERT_TRUE(storage.Open());
    KxLdapServerConfig server = config.getLdapConfig().getServerMap().at("srv");
    KxDASLDAPWrapper wrapper(*forest, config.getLdapConfig(), server, false);
    ASSERT_EQ(TEST_SUCCESS, wrapper.Connect("srv", 0, 1, 10, nullptr));
    std::unique_ptr<KxDASDirSvcWork::GroupDirSvcAssemblyLine_t> line(job->GetGroupsAssembly(forest, storage, pool));
    ASSERT_TRUE(line && line->NestedGroupTask());
    line->SetServerName("srv");
    const StringSet_t attributes = {"dn", "cn", "objectGUID"};
    EXPECT_TRUE(line->GetRecords(forest->Contexts(), forest->ExcludedContexts(), forest->ExcludedContextsGroup(),
                                 wrapper, attributes, nullptr));
    // The counters are read only after this wait, when the storage has drained.
    ASSERT_TRUE(job->WaitFor(storage));
    processed = line->GetRecordsProcessed();
    added = line->GetRecordsAdded();
    // Read before the long record below is created, which would otherwise be counted.
    inService = storage.GetRecordsInService();

    // A DN past 1,024 bytes is never registered.
    KxDSLDAPRecord* longDn = storage.CreateNewRecord("srv");
    // kSales has 27 bytes, so there are 994 x's: 3 + 994 + 1 + 27 = 1025, one more than the limit.
    kxtest::FillRecord(*longDn, {{"dn", "cn=" + std::string(1025 - 3 - kSales.size() - 1, 'x') + "," + kSales},
                                 {"objectClass", "Group"}});
    ASSERT_EQ(1025u, longDn->GetDN().size());
    EXPECT_FALSE(line->NestedGroupTask()->SaveGroupDNToHashtable(longDn));
    // SaveGroupDNToHashtable does not take the record over, so it is destroyed here.
    storage.DestroyRecord(longDn, false, true);
    storage.CloseOnError();
  });
  job->Run();
  // The body holds references to this test's locals and must not stay installed after it.
  KxDASDirSvc::SetTestBody(nullptr);
  // g1, g2 and n1, once each.
  EXPECT_EQ(3u, processed);
  EXPECT_EQ(3u, added);
  EXPECT_EQ(0u, inService);
  // g2 is read directly and found under g1: whichever comes second is given
  // back, by the task or by the line (n1 is met again only when the direct
  // g2 was the one kept and expanded).
  const int givenBack = Count("Delete existing record: ") + Count("GroupDirSvcAssemblyLine_t::AddRecord-> existing.");
  EXPECT_TRUE(givenBack == 1 || givenBack == 2) << givenBack;
  // The task writes this line only after Notify has accepted the record, so a count of 1 shows
  // that n1 went on once even if both searches returned it.
  EXPECT_EQ(1, Count("KxDASNestedGroupTask::AddRecord cn=n1,ou=Deep,ou=Sales,DC=corp,DC=example"));
}

}  // namespace
