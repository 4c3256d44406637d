// The assembly lines and their stages over scripted item lists: the fake
// query stands for the directory, the storages are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DirsyncJobFixture.h"
#include "DirsyncRecordBuilder.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASLDIFStorage.h"
#include "KxHashTableStorage.h"
#include "WaitFor.h"
#include "FakeQuery.h"
#include "KxDASDirSvcComparatorTask.h"
#include "KxDASDirSvcWork.h"
#include "KxDASGroupUsersTask.h"
#include "KxDASLDAPForest.h"
#include "KxDASLDIFStorageTask.h"
#include "KxDASLogger.h"
#include "KxQueuedThreadPool.h"
#include "Query.h"

namespace {

typedef kstr::AuthHelper::Query Query;
typedef std::vector<std::pair<std::string, std::string>> Attrs;

const std::string kSales = "ou=Sales,dc=corp,dc=example";
const std::string kEngineering = "ou=Engineering,dc=corp,dc=example";

// Sixteen consecutive byte values starting at seed * 16: seed 0 gives 00 to 0f, seed 1 gives 10 to
// 1f, so different small seeds never share a GUID. The first table row expects seed 0 as
// 03020100-0504-0706-..., with the leading three fields byte-swapped.
std::string Guid(int seed) {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(seed * 16 + i);
  return bytes;
}

// The items of one entry as the query layer delivers them.
std::vector<std::string> Entry(const std::string& dn, const Attrs& attrs) {
  std::vector<std::string> items = {Query::MarkAttribute("dn"), Query::MarkUnicode(dn, false)};
  std::string last;
  for (const auto& [name, value] : attrs) {
    // The name goes out only when it changes, so neighbouring values of one attribute share one
    // header: two mail pairs become one mail marker followed by both values. Values of one
    // attribute have to be adjacent in attrs for this to work.
    if (name != last) items.push_back(Query::MarkAttribute(name));
    last = name;
    // The flag is true for a value that IsSafeString turns down; the DN above is passed with a
    // plain false.
    items.push_back(Query::MarkUnicode(value, !Query::IsSafeString(value)));
  }
  return items;
}
// Concatenates in order. A part need not be a whole entry, so a test can end a list with a lone
// attribute marker.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A negative guid leaves objectGUID out, which gives a record without a key attribute. The extra
// attributes follow cn and objectGUID in the order given.
std::vector<std::string> Group(const std::string& cn, const std::string& ou, int guid, Attrs more = {}) {
  Attrs attrs = {{"cn", cn}};
  if (guid >= 0) attrs.emplace_back("objectGUID", Guid(guid));
  attrs.insert(attrs.end(), more.begin(), more.end());
  return Entry("cn=" + cn + "," + ou, attrs);
}
// The cn doubles as the account name. The addresses are added side by side and so share one mail
// header; an empty list yields no mail attribute at all, not an empty one.
std::vector<std::string> User(const std::string& cn, const std::string& ou, int guid, std::vector<std::string> mails,
                              Attrs more = {}) {
  Attrs attrs = {{"cn", cn}, {"sAMAccountName", cn}, {"objectGUID", Guid(guid)}};
  for (const std::string& m : mails) attrs.emplace_back("mail", m);
  attrs.insert(attrs.end(), more.begin(), more.end());
  return Entry("cn=" + cn + "," + ou, attrs);
}

// Copies of the counters, taken while the line and its storage are still open, so that the checks
// can run after the job has ended.
struct Outcome {
  std::uint32_t processed = 0, filtered = 0, noMail = 0, badMail = 0, added = 0, modified = 0, deleted = 0;
  std::uint32_t inService = 0;
};

// Holds a real job and thread pool over a fake directory. A test calls Setup for a fresh
// configuration, then Pass for a whole run of one line, or InJob and Line to drive the stages by
// hand. Several calls of Pass after one Setup work on the same stored state, which the comparison
// tests depend on.
class PipelineTest : public kxtest::DirsyncJobFixture {
 protected:
  void SetUp() override {
    DirsyncJobFixture::SetUp();
    pool.Start();
  }
  void TearDown() override {
    // The job holds a pointer to the pool, so it goes before the pool stops.
    job.reset();
    pool.Stop();
    DirsyncJobFixture::TearDown();
  }
  // Rebuilds the configuration, storages, logger state and job from nothing. Without contexts it
  // takes Sales and Engineering. The assertions return from Setup alone, so a test goes on after a
  // failure here.
  void Setup(const kxtest::IniEntries& das = {}, std::vector<std::string> contexts = {}) {
    if (contexts.empty()) contexts = {Context(kSales, 1), Context(kEngineering, 2)};
    // The old job has to go before the storages it worked on are destroyed.
    job.reset();
    KxDASLDIFStorage::Destroy();
    KxDASDSStorage::Destroy();
    KxHashTableStorage::DestroyAll();
    KxDASLogger::s_tLogger.ResetAll();
    Configure({{"srv", 389, "u", "p", contexts}}, das, {{"Type", "2"}, {"EmailAddressAttr", "mail"}});
    // KxLDAPRecord keeps the attribute names in static state, so they are set from the new
    // configuration before a line parses its first item. The argument false leaves das.ini unread.
    ASSERT_EQ(0u, scheduler->UpdateFieldNames(false));
    ASSERT_TRUE(KxDASDSStorage::Reset(*params) && KxDASLDIFStorage::Reset(*params));
    job = std::make_unique<KxDASDirSvcWork>(*scheduler);
    job->SetThreadPool(&pool);
    forest = config.GetForest("srv");
    ASSERT_NE(nullptr, forest);
  }
  // Runs `body` on this thread inside the running job.
  void InJob(const std::function<void()>& body) {
    // The test body is static and refers to body, which lives only as long as this call, so it is
    // cleared again after Run.
    KxDASDirSvc::SetTestBody([&](KxDASDirSvc&) { body(); });
    job->Run();
    KxDASDirSvc::SetTestBody(nullptr);
  }
  // A fresh line of the kind (`groups`) on the server's storage, its group
  // users task given the forest's contexts.
  std::unique_ptr<KxDASDirSvcWork::DirSvcAssemblyLine_t> Line(bool groups, KxDASDSStorage& storage) {
    std::unique_ptr<KxDASDirSvcWork::DirSvcAssemblyLine_t> line;
    // Both factories hand over a raw pointer, which the unique_ptr takes into ownership. The
    // result may be null, and callers check it.
    if (groups) {
      line.reset(job->GetGroupsAssembly(forest, storage, pool));
    } else {
      KxLdapServerConfig server = config.getLdapConfig().getServerMap().at("srv");
      line.reset(job->GetUsersAssembly("srv", forest, storage, pool, config.getLdapConfig(), server, *params));
    }
    if (line) {
      line->SetServerName("srv");
      line->GroupUsersTask()->SetContexts(&forest->Contexts(), &forest->ExcludedContexts(),
                                          &forest->ExcludedContextsGroup(), false);
    }
    return line;
  }
  // One run of `items` through a fresh line, as the job does it: feed (the
  // end marker after users), wait, add the deletions, close.
  Outcome Pass(bool groups, const std::vector<std::string>& items, const KxDASContext* context = nullptr) {
    // An assertion that fails in the lambda leaves only the lambda, so the outcome returned then
    // keeps zeros for whatever had not been read yet.
    Outcome o;
    InJob([&] {
      KxDASDSStorage& storage = KxDASDSStorage::GetStorage(config, "srv", groups ? "_grp" : "");
      ASSERT_TRUE(storage.Open());
      auto line = Line(groups, storage);
      ASSERT_TRUE(line);
      line->SetCurrentContext(context);
      StringList_t list(items.begin(), items.end());
      line->Notify(list);
      // Only a line with a duplicate-address stage gets the null record that marks the end of the
      // users.
      if (line->HasDupEmailTask()) line->AddRecord(nullptr);
      // The stages run on pool threads, so the counters are read only after this wait has
      // returned.
      ASSERT_TRUE(job->WaitFor(storage));
      // Clean reports the stored objects that this run did not see to the line as deletions, so it
      // has to come after all items are through and before the deleted count is read.
      storage.Clean(*line);
      o.processed = line->GetRecordsProcessed();
      o.filtered = line->GetRecordsFiltered(o.noMail, o.badMail);
      // Returns the total and fills the two reasons through its reference arguments.
      o.added = line->GetRecordsAdded();
      o.modified = line->GetRecordsModified();
      o.deleted = line->GetRecordsDeleted();
      o.inService = storage.GetRecordsInService();
      storage.Close();
      line->Finalize();
    });
    return o;
  }

  kxtest::FakeDirectory directory;
  kstr::NVC::Base::KxQueuedThreadPool pool{4, 4, 0};
  // Declared after the pool, so that it is destroyed before the pool even if TearDown did not
  // reset it.
  std::unique_ptr<KxDASDirSvcWork> job;
  KxDASLDAPForest* forest = nullptr;
};

// Each row starts from fresh storages, so whatever passes the stages counts as added and never as
// modified.
TEST_F(PipelineTest, LinesAndStagesTable) {
  // The 238 letters and the 13 bytes of "@corp.example" make 251 bytes. The row with the 4 and 251
  // byte addresses expects both to be refused as bad mail, which leaves one of its three users
  // added.
  const std::string longMail = std::string(251 - 13, 'x') + "@corp.example";
  ASSERT_EQ(251u + 1, longMail.size() + 1);
  // The numbers run processed, added, filtered, noMail, badMail, and the last two are the reasons
  // within filtered. With a shared address and NoEmptyEmail on, three users give 1 added and 2
  // bad. With it off, both sharers are added, and neither is counted as filtered. An excluded user
  // is processed but neither added nor filtered. A null logged means that no log line is checked.
  const struct Row {
    const char* name;
    kxtest::IniEntries das;
    bool groups;
    std::vector<std::string> items;
    std::uint32_t processed, added, filtered, noMail, badMail;
    const char* logged;
  } rows[] = {
      {"two groups, then a DN as the last item",
       {},
       true,
       Join({Group("g1", kSales, 0), Group("g2", kSales, 1), {Query::MarkAttribute("dn")}}),
       2, 2, 0, 0, 0,
       "Got V: objectGUID[03020100-0504-0706-0809-0a0b0c0d0e0f]"},
      {"a group without GUID", {}, true, Group("nog", kSales, -1), 1, 0, 1, 0, 0,
       "] does not have GUID attribute [objectGUID]."},
      {"addresses of 4 and 251 bytes", {}, false,
       Join({User("u4", kSales, 2, {"a@bc"}), User("u251", kSales, 3, {longMail}),
             User("ok", kSales, 4, {"ok@corp.example"})}),
       3, 1, 2, 0, 2, "User record [cn=u4,ou=Sales,dc=corp,dc=example] has invalid or no email address."},
      {"no mail with NoEmptyEmail on", {}, false, User("nomail", kSales, 5, {}), 1, 0, 1, 1, 0,
       "Record cn=nomail,ou=Sales,dc=corp,dc=example is filltered."},
      {"no mail with NoEmptyEmail off", {{"NoEmptyEmail", "0"}}, false, User("nomail", kSales, 5, {}), 1, 1, 0, 0,
       0, nullptr},
      {"a shared address, NoEmptyEmail on", {{"DropDuplicateEmail", "1"}}, false,
       Join({User("s1", kSales, 6, {"same@corp.example"}), User("s2", kEngineering, 7, {"same@corp.example"}),
             User("own", kSales, 8, {"own@corp.example"})}),
       3, 1, 2, 0, 2, "contains duplicate email [same@corp.example]. Email dropped"},
      {"a shared address, NoEmptyEmail off", {{"DropDuplicateEmail", "1"}, {"NoEmptyEmail", "0"}}, false,
       Join({User("s1", kSales, 6, {"same@corp.example"}), User("s2", kEngineering, 7, {"same@corp.example"})}),
       2, 2, 0, 0, 0, nullptr},
      {"a user outside the contexts", {}, false, User("out", "ou=Else,dc=corp,dc=example", 9, {"o@corp.example"}),
       1, 0, 0, 0, 0, "Record [cn=out,ou=Else,dc=corp,dc=example] is excluded."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Setup(row.das);
    const Outcome o = Pass(row.groups, row.items);
    EXPECT_EQ(row.processed, o.processed);
    EXPECT_EQ(row.added, o.added);
    EXPECT_EQ(row.filtered, o.filtered);
    EXPECT_EQ(row.noMail, o.noMail);
    EXPECT_EQ(row.badMail, o.badMail);
    EXPECT_EQ(0u, o.inService);
    if (row.logged) {
      // A lower bound, because one row can log its text more than once, for instance for each of
      // two users who share an address.
      EXPECT_GE(Count(row.logged), 1) << row.logged;
    }
    job.reset();
  }
}

// The second pass is compared with what the first one stored, so there must be no Setup between
// them. Clean finds g3 missing and reports the deletion. The second g1 changes no counter, only
// logs a line, and is released like the others, as the zero in service shows.
TEST_F(PipelineTest, TheComparatorReleasesTheUnchangedAndMarksTheRest) {
  Setup();
  const Outcome first = Pass(true, Join({Group("g1", kSales, 0), Group("g2", kSales, 1), Group("g3", kSales, 2)}));
  EXPECT_EQ(3u, first.added);
  // g1 unchanged (read twice), g2 changed, g3 gone, g4 new.
  const Outcome second =
      Pass(true, Join({Group("g1", kSales, 0), Group("g2", kSales, 1, {{"description", "changed"}}),
                       Group("g4", kSales, 3), Group("g1", kSales, 0)}));
  EXPECT_EQ(1u, second.added);
  EXPECT_EQ(1u, second.modified);
  EXPECT_EQ(1u, second.deleted);
  EXPECT_EQ(0u, second.inService);
  EXPECT_EQ(1, Count("Duplicate object in the DS. Record DN: cn=g1,ou=Sales,dc=corp,dc=example"));
}

// Drives the comparator directly. The first record has no GUID and is therefore keyed by its DN;
// the next one does have a GUID, and this mix raises the critical state instead of being written
// as a change.
TEST_F(PipelineTest, AGuidRecordAfterADnKeyedOneStopsTheUpdate) {
  Setup();
  InJob([&] {
    KxDASDSStorage& storage = KxDASDSStorage::GetStorage(config, "srv", "_grp");
    ASSERT_TRUE(storage.Open());
    {
      // The comparator holds a pointer to the LDIF stage, so that stage is declared first and
      // destroyed last. The inner block ends both before the storage is closed.
      KxDASLDIFStorageTask ldif(storage, pool, nullptr);
      KxDASDirSvcComparatorTask comparator(storage, pool, &ldif);
      KxDSLDAPRecord* byDn = storage.CreateNewRecord("srv");
      kxtest::FillRecord(*byDn, {{"dn", "cn=a,dc=corp"}, {"objectClass", "Group"}});
      KxDSLDAPRecord* byGuid = storage.CreateNewRecord("srv");
      kxtest::FillRecord(*byGuid, {{"dn", "cn=b,dc=corp"}, {"objectGUID", "b-guid"}, {"objectClass", "Group"}});
      // The order is the point of the test: the DN-keyed record goes first, and the complaint
      // names the GUID record after it.
      comparator.Push(byDn);
      comparator.Push(byGuid);
      // Both records, the refused one included, have to be given back to the storage before the
      // stages go out of scope.
      ASSERT_TRUE(kxtest::WaitFor([&] { return storage.GetRecordsInService() == 0; }));
    }
    storage.CloseOnError();
  });
  EXPECT_EQ(1, Count("Invalid or corrupt object guids in the DS. Record DN: cn=b,dc=corp. objectGUID: b-guid"));
  EXPECT_EQ(KxDASLogger::eStateCritical, KxDASLogger::s_tLogger.GetErrorState());
}

TEST_F(PipelineTest, ContextsAndExclusionGroupsDecideInclusion) {
  const std::string groupOnly = "ou=GroupsOnly,dc=corp,dc=example";
  const std::string excludeA = "cn=NoA,ou=Sales,dc=corp,dc=example", excludeB = "cn=NoB,ou=Sales,dc=corp,dc=example";
  // GroupsOnly has user scope 0 and group scope 2, so the same OU must refuse a user and accept a
  // group. The last two contexts are exclusions whose DNs name groups, hence the two entries
  // expected in ExcludedContextsGroup.
  Setup({}, {Context(kSales, 1),
             R"({"ContextName": ")" + groupOnly + R"(", "ForestUserScope": 0, "ForestGroupScope": 2, "ForestLevel": 2})",
             Context(excludeA, 1, 1), Context(excludeB, 1, 1)});
  ASSERT_EQ(2u, forest->ExcludedContextsGroup().size());
  // The user in both exclusion groups is reported for the first one alone, because one match
  // settles the exclusion. Of the three users only "kept" is added.
  const Outcome users = Pass(false, Join({User("go", groupOnly, 1, {"go@corp.example"}),
                                          User("twice", kSales, 2, {"t@corp.example"},
                                               {{"memberOf", excludeA}, {"memberOf", excludeB}}),
                                          User("kept", kSales, 3, {"k@corp.example"})}));
  EXPECT_EQ(1u, users.added);
  EXPECT_EQ(1, Count("Record [cn=go,ou=GroupsOnly,dc=corp,dc=example] is excluded."));
  EXPECT_EQ(1, Count("Record [cn=twice,ou=Sales,dc=corp,dc=example] is excluded because it is member of " + excludeA));
  EXPECT_EQ(0, Count("is excluded because it is member of " + excludeB));
  const Outcome groups = Pass(true, Group("grp", groupOnly, 4));
  EXPECT_EQ(1u, groups.added);
}

// Covers users reached through a group instead of a context search: by a member attribute, by the
// primary group ID, and by an entry put straight into the table. Each is fetched by its own DN
// unless a context covers it already.
TEST_F(PipelineTest, PrimaryGroupMembersAndReferencedUsers) {
  // The root of a context is its trailing "DC=" components, upper case.
  const std::string sales = "ou=Sales,DC=corp,DC=example";
  Setup({}, {Context(sales, 1)});
  job->SetCurrentForest(forest);
  // A group with primary-group ID 513 in an include context that asks for
  // its users, listing one member outside every context and one whose
  // context ID lies past the list.
  std::string sid = {1, 5, 0, 0, 0, 0, 0, 5};
  // Builds the binary form of S-1-5-21-1-2-3-513. Each sub-authority takes four bytes, lowest
  // first, so 513 (0x0201) ends the SID as 01 02 00 00. It is the number in the primaryGroupId
  // filter scripted below.
  for (unsigned sub : {21u, 1u, 2u, 3u, 513u})
    for (int i = 0; i < 4; ++i) sid += static_cast<char>((sub >> (8 * i)) & 0xFF);
  const std::string outside = "cn=far,ou=Else,dc=corp,dc=example";
  const std::string users = "cn=Users,dc=corp,dc=example";
  // The search starts at the root of the context and answers with two users. The one under Sales
  // is left to the normal context search, while the one in cn=Users lies outside and has to be
  // fetched separately.
  directory.Script("DC=corp,DC=example", "(&(objectCategory=person)(objectclass=user)(primaryGroupId=513))",
                   Query::eSubtree,
                   Join({{Query::MarkAttribute("dn"), Query::MarkUnicode("cn=inside," + sales, false)},
                         {Query::MarkAttribute("dn"), Query::MarkUnicode("cn=prim," + users, false)}}));
  InJob([&] {
    KxDASDSStorage& groupStorage = KxDASDSStorage::GetStorage(config, "srv", "_grp");
    KxDASDSStorage& userStorage = KxDASDSStorage::GetStorage(config, "srv", "");
    ASSERT_TRUE(groupStorage.Open() && userStorage.Open());
    KxLdapServerConfig server = config.getLdapConfig().getServerMap().at("srv");
    KxDASLDAPWrapper wrapper(*forest, config.getLdapConfig(), server, false);
    ASSERT_EQ(TEST_SUCCESS, wrapper.Connect("srv", 0, 1, 10, nullptr));
    auto groups = Line(true, groupStorage);
    groups->SetCurrentContext(forest->Contexts()[0]);
    StringList_t list;
    for (const std::string& item : Group("Domain Users", sales, 1, {{"objectSid", sid}, {"member", outside}}))
      list.push_back(item);
    groups->Notify(list);
    // All references have to be in the group users table before the users line looks for them.
    ASSERT_TRUE(job->WaitFor(groupStorage));
    // A member stored with a context ID past the list.
    static const std::string nine = "9";
    // The helper takes the address of the ID string, so the string is static and outlives this
    // block. Only one context is configured, so 9 is out of range; the test expects that to be
    // logged and the user to be fetched all the same.
    ASSERT_TRUE(groups->GroupUsersTask()->GetGroupUsersHT(true)->Insert(
        "cn=stray,ou=Else,dc=corp,dc=example", KxDASGroupUsersTask::SunHTHelper(&nine)));
    auto usersLine = Line(false, userStorage);
    const StringSet_t attributes = {"dn", "mail"};
    // Searches the contexts and then fetches the users that the groups line left in the table.
    usersLine->GetRecords(forest->Contexts(), forest->ExcludedContexts(), forest->ExcludedContextsGroup(), wrapper,
                          attributes, nullptr);
    ASSERT_TRUE(job->WaitFor(userStorage));
    groupStorage.CloseOnError();
    userStorage.CloseOnError();
  });
  const auto searches = directory.Searches();
  bool primary = false;
  std::vector<std::string> fetched;
  for (const auto& s : searches) {
    primary = primary || (s.base == "DC=corp,DC=example" && s.level == Query::eSubtree &&
                          s.filter == "(&(objectCategory=person)(objectclass=user)(primaryGroupId=513))");
    // A base-level search with a DN reads one single entry, so these are the separately fetched
    // users. An empty base would address the root entry of the server instead.
    if (s.level == Query::eBase && !s.base.empty()) fetched.push_back(s.base + " " + s.filter);
  }
  EXPECT_TRUE(primary);
  EXPECT_EQ(1, Count("Found user cn=inside,ou=Sales,DC=corp,DC=example. User excluded"));
  EXPECT_EQ(1, Count("Found user cn=prim,cn=Users,dc=corp,dc=example. User included"));
  EXPECT_EQ(1, Count("Referenced user context ID 9 is out of range"));
  const std::string userFilter = config.getLdapConfig().getUserFilter();
  // Sorted because the order of the fetches is not part of what is expected. The user "inside"
  // must be missing from the list.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ((std::vector<std::string>{"cn=far,ou=Else,dc=corp,dc=example " + userFilter,
                                      "cn=prim,cn=Users,dc=corp,dc=example " + userFilter,
                                      "cn=stray,ou=Else,dc=corp,dc=example " + userFilter}),
            fetched);
}

}  // namespace

namespace {

// The user is named twice by g1, as uniqueMember and as member, and once by g2. The written LDIF
// must still carry each group exactly once.
TEST_F(PipelineTest, TheSunIndexGivesAUserTheDnsOfItsGroupsOnce) {
  Setup();
  const std::string user = "cn=member," + kSales;
  const std::string g1 = "cn=g1," + kSales, g2 = "cn=g2," + kSales;
  InJob([&] {
    KxDASDSStorage& groupStorage = KxDASDSStorage::GetStorage(config, "srv", "_grp");
    KxDASDSStorage& userStorage = KxDASDSStorage::GetStorage(config, "srv", "");
    ASSERT_TRUE(groupStorage.Open() && userStorage.Open());
    auto groups = Line(true, groupStorage);
    auto users = Line(false, userStorage);
    // Line has set the contexts with false as the last argument; setting them again with true must
    // happen before the first item is fed.
    for (auto* line : {groups.get(), users.get()})
      line->GroupUsersTask()->SetContexts(&forest->Contexts(), &forest->ExcludedContexts(),
                                          &forest->ExcludedContextsGroup(), true);
    groups->SetCurrentContext(forest->Contexts()[0]);
    const auto items = Join({Group("g1", kSales, 1, {{"uniqueMember", user}, {"member", user}}),
                             Group("g2", kSales, 2, {{"member", user}})});
    StringList_t list(items.begin(), items.end());
    groups->Notify(list);
    // The users line takes the memberships from what the groups line has collected, so the groups
    // have to be finished before the user is fed.
    ASSERT_TRUE(job->WaitFor(groupStorage));
    users->SetCurrentContext(forest->Contexts()[0]);
    const auto userItems = User("member", kSales, 3, {"m@corp.example"});
    StringList_t userList(userItems.begin(), userItems.end());
    users->Notify(userList);
    ASSERT_TRUE(job->WaitFor(userStorage));
    EXPECT_EQ(1u, users->GetRecordsAdded());
    groupStorage.Close();
    userStorage.Close();
    users->Finalize();
    groups->Finalize();
  });
  // Gathers the text of diffs/post as well as diffs, so the count does not depend on which of the
  // two directories holds a file.
  std::string text;
  for (const std::string& name : Files("diffs/post")) {
    std::ifstream in("diffs/post/" + name);
    text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const std::string& name : Files("diffs")) {
    std::ifstream in("diffs/" + name);
    text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string member = KxLDAPRecord::GetLDIFMemberOfAttribute() + ": ";
  for (const std::string& group : {g1, g2}) {
    std::size_t n = 0;
    // Counts the occurrences of the attribute name followed by the group's DN. Moving on by one
    // character finds every one of them.
    for (std::size_t at = text.find(member + group); at != std::string::npos; at = text.find(member + group, at + 1))
      ++n;
    EXPECT_EQ(1u, n) << group << "\n" << text;
  }
}

}  // namespace

namespace {

TEST_F(PipelineTest, SkippedServersAndTheAttributesAskedOfAnActiveDirectory) {
  Setup({{"EnableSun", "1"}});
  job->SetCurrentForest(forest);
  KxLdapServerConfig server = config.getLdapConfig().getServerMap().at("srv");
  // Both start at 1, so that a 0 can only come from the call of ProcessServer.
  KxErrorCode skipped = 1, processed = 1;
  // With WinNT as the default service the server is passed over: success is returned and no bind
  // is made.
  config.GetDSConfig().getAuthConfig().setDefaultService(KxWString(L"WinNT"));
  InJob([&] { skipped = job->ProcessServer(server, config); });
  EXPECT_EQ(0u, skipped);
  EXPECT_TRUE(directory.Binds().empty());

  config.GetDSConfig().getAuthConfig().setDefaultService(KxWString(L"LDAP"));
  InJob([&] { processed = job->ProcessServer(server, config); });
  EXPECT_EQ(0u, processed);
  // Each flag stays set once a matching search has asked for the attribute, so further searches
  // with the same filter cannot clear it. The filter tells group searches from user searches.
  bool groupSid = false, userSid = false, userPrimary = false;
  for (const auto& s : directory.Searches()) {
    const auto has = [&](const char* name) {
      return std::find(s.attributes.begin(), s.attributes.end(), name) != s.attributes.end();
    };
    if (s.filter == config.getLdapConfig().getGroupFilter()) groupSid = groupSid || has("objectSid");
    if (s.filter == config.getLdapConfig().getUserFilter()) {
      userSid = userSid || has("objectSid");
      userPrimary = userPrimary || has("primaryGroupID");
    }
  }
  EXPECT_TRUE(groupSid);
  EXPECT_TRUE(userSid);
  EXPECT_TRUE(userPrimary);
}

}  // namespace
