/*
 * Saves lists of protocol groups through KxDBSaver into a seeded policy broker and checks what was
 * committed, alerted and logged. Each test first extends the seed through fx.fx, then calls
 * fx.Connect(), and only then saves an edited copy of the seeded database list. Results are read
 * back from committed state, either as objects through Protocol, Criteria and Entry or as one text
 * through fx.Dump(), where equal dumps before and after stand for an unchanged broker. The cases
 * cover adding, moving and deleting protocols, groups that vanish, and the alerts and events that
 * follow.
 */
#include <gtest/gtest.h>

#include "IProtocolCriterion.h"
#include "IProtocolDisposition.h"
#include "IProtocolNotification.h"
#include "KxApplication.h"
#include "KxDBSaverTestSupport.h"

using namespace kxsavertest;
using kstr::WebFilter::DBSaver::Protocol_wt;
using kstr::WebFilter::DBSaver::ProtocolCategory_wt;
using kstr::WebFilter::DBSaver::ProtocolCategoryList_wt;
typedef MXE::ProtocolDisposition PD;
typedef MXE::IProtocolSet PSet;

namespace {

// The group number goes into the record itself and is not tied to the GroupRecord that later holds
// the protocol. Callers must pass the same number in both places, unless a mismatch is what they
// want to test.
Protocol_wt ProtoRecord(std::int16_t number, std::int16_t group, const std::string& name,
                        std::uint16_t initialDisp = 0, const std::vector<std::string>& criteria = {}) {
  Protocol_wt p;
  p.protocolNumber = number;
  p.categoryNumber = group;
  p.protocolName = kstr::LocString(kstr::LangID(), name);
  p.initialDisp = initialDisp;
  for (const std::string& c : criteria) p.criteria.push_back({makeWideString(c)});
  return p;
}

// Without a protocol list this makes an empty group, which the database still lists and which is
// therefore different from a group it lacks.
ProtocolCategory_wt GroupRecord(std::int16_t number, const std::string& name, std::vector<Protocol_wt> protocols = {}) {
  ProtocolCategory_wt g;
  g.categoryNumber = number;
  g.categoryName = kstr::LocString(kstr::LangID(), name);
  g.protocols = std::move(protocols);
  return g;
}

// Root: groups 9 "User-Defined", 1 "Chat" (IRC 10 with two criteria),
// 2 "Mail" (SMTP 20); a template and a filter in every mode. Super
// Administrator (made by the fixture) > Sales, each with a template and a filter.
class ProtocolSaverTest : public ::testing::Test {
 protected:
  ProtocolSaverTest() {
    // Groups are seeded before the protocols that name them by number. The four sets differ in
    // mode only, so a test can tell which modes receive entries for new protocols.
    fx.fx.Root()
        .ProtocolGroup(9, "User-Defined")
        .ProtocolGroup(1, "Chat")
        .ProtocolGroup(2, "Mail")
        .Protocol(10, "IRC", 1)
        .Criterion(10, "tcp 6667")
        .Criterion(10, "tcp 6697")
        .Protocol(20, "SMTP", 2)
        .ProtocolSetTemplate("Root template")
        .ProtocolSet("Normal", PSet::Normal)
        .ProtocolSet("Default", PSet::Default)
        .ProtocolSet("PermitAll", PSet::PermitAll)
        .ProtocolSet("Monitor", PSet::MonitorOnly);
    fx.fx.Role("Super Administrator").ProtocolSetTemplate("SA template").ProtocolSet("SA set").SubRole("Sales");
    fx.fx.Role("Sales").ProtocolSetTemplate("Sales template").ProtocolSet("Sales set");
  }

  // The database as seeded, for tests to change.
  static ProtocolCategoryList_wt Seeded() {
    // Must mirror the constructor's root seed, or the test for an equal database would see edits.
    // Tests also rely on the positions: index 0 is Chat, index 1 is Mail, and the last element is
    // group 9.
    return {GroupRecord(1, "Chat", {ProtoRecord(10, 1, "IRC", 0, {"tcp 6667", "tcp 6697"})}),
            GroupRecord(2, "Mail", {ProtoRecord(20, 2, "SMTP")}), GroupRecord(9, "User-Defined")};
  }

  void Save(const ProtocolCategoryList_wt& groups) {
    // A new saver for each call, so no state carries over from one save to the next. The list has
    // to be in place before SaveProtocols runs.
    KxDBSaver saver;
    saver.GetProtocolRef().categories = groups;
    saver.SaveProtocols(7);
  }

  // In a fresh view of the committed data unless `fresh` is false.
  kstr::refcnt_ptr<MXE::IProtocol> Protocol(std::int32_t number, bool fresh = true) {
    // With `fresh` false the view stored by an earlier call is searched as it stands. The first
    // call has none stored and takes the committed view either way.
    if (fresh || !m_view) m_view = &fx.Committed();
    for (auto it = m_view->GetAllObjects<MXE::IProtocol>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == number) return it.Current();
    }
    // A null result means that no protocol has this number, which the tests use to check
    // deletions.
    return {};
  }

  std::vector<std::string> Criteria(std::int32_t number) {
    std::vector<std::string> out;
    // The protocol must exist, because the result of the lookup is used directly.
    auto criteria = Protocol(number)->GetCritera();
    for (auto it = criteria->GetIterator(); !it.AtEnd(); it.Next()) {
      out.emplace_back(it.Current()->GetData().begin(), it.Current()->GetData().end());
    }
    // Sorted so that expectations don't depend on collection order. Duplicates are kept, since one
    // test counts them.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The entry for protocol `number` in a set ("" for the template) of `role`.
  const PD* Entry(const std::string& role, const std::string& set, std::int32_t number) {
    auto p = Protocol(number);
    auto r = fx.Role(role);
    if (!r || !p) return nullptr;
    if (set.empty()) {
      m_map = r->GetProtocolSetTemplate()->GetMap();
    } else {
      for (auto it = r->GetProtocolSets()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetName() == set) m_map = it.Current()->GetMap();
      }
    }
    // The result points into m_map, which is a member so that the entry outlives this call. The
    // next call of Entry overwrites the map, so a result must be used before another is fetched.
    // Null means that there is no entry for the protocol.
    return m_map.Find(*p);
  }

  SaverFixture fx;
  MXE::ProtocolMap m_map;
  kstr::PolicyBroker::IView* m_view = nullptr;
};

// Both early exits are checked against one dump taken at the start: loading switched off with a
// non-empty list, then loading switched on with an empty list. The first list holds a new group,
// so a save that was not bypassed would change the dump.
TEST_F(ProtocolSaverTest, BypassedOrEmptyDatabaseLeavesTheBrokerAlone) {
  fx.Connect();
  const std::string before = fx.Dump();
  {
    kxtest::LogCapture log("FilteringService.Database.DBSaver.Protocols", kstr::diag::LV_DEBUG);
    KxQRMSvrIniParameters::setLoadProtocols(false);
    Save({GroupRecord(3, "Games", {ProtoRecord(30, 3, "Quake")})});
    EXPECT_TRUE(log.Has(kstr::diag::LV_DEBUG, "Bypassing Load Protocols."));
    // The switch is static and would otherwise stay off for later tests. The check above is an
    // EXPECT, not an ASSERT, so this line runs even when that check fails.
    KxQRMSvrIniParameters::setLoadProtocols(true);
  }
  {
    kxtest::LogCapture log("FilteringService.Database.DBSaver.Protocols");
    Save({});
    EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Database Protocol list is empty."));
  }
  EXPECT_EQ(fx.Dump(), before);
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

TEST_F(ProtocolSaverTest, AnEqualDatabaseChangesNothing) {
  fx.Connect();
  const std::string before = fx.Dump();
  Save(Seeded());
  EXPECT_EQ(fx.Dump(), before);
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

TEST_F(ProtocolSaverTest, RenamedGroupAndMovedProtocolKeepTheirObjects) {
  fx.Connect();
  fx.Committed();
  // Broker IDs are compared, not protocol numbers: a protocol deleted and added again would have
  // the same number but would not be the same object.
  const auto chatId = Protocol(10)->GetParent()->GetID();
  const auto smtpId = Protocol(20)->GetID();

  ProtocolCategoryList_wt db = Seeded();
  db[0].categoryName = kstr::LocString(kstr::LangID(), "Messaging");
  // Mail stays in the list as an empty group, so only the protocol moves and no group is deleted.
  // The new record carries group number 1 to match its new place.
  db[1].protocols.clear();
  db[0].protocols.push_back(ProtoRecord(20, 1, "SMTP"));
  Save(db);

  auto smtp = Protocol(20);
  ASSERT_TRUE(smtp);
  EXPECT_EQ(smtp->GetID(), smtpId) << "re-parented, not deleted and added";
  EXPECT_EQ(smtp->GetParent()->GetExternalID(), 1);
  EXPECT_EQ(smtp->GetParent()->GetID(), chatId);
  EXPECT_EQ(smtp->GetParent()->GetName(), "Messaging");
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

TEST_F(ProtocolSaverTest, OnlyDifferingCriteriaChangeWithoutAnExplicitCheckout) {
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  // "tcp 6697" stays, "tcp 6667" goes, "udp 53" comes, and "tcp 6697"
  // listed twice while the broker holds it once is added again.
  db[0].protocols[0].criteria = {{L"tcp 6697"}, {L"udp 53"}, {L"tcp 6697"}};
  Save(db);
  EXPECT_EQ(Criteria(10), (std::vector<std::string>{"tcp 6697", "tcp 6697", "udp 53"}));
  // A change of criteria neither adds nor removes a protocol, so nothing is announced.
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

TEST_F(ProtocolSaverTest, NewProtocolsGetOneSharedDispositionPerActionInTheRootRoleOnly) {
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  std::vector<Protocol_wt> games;
  // Gives protocols 30, 32, 33 and 34, so the last digit tells the initial disposition. Of these
  // values only 4 is expected to permit; 0, 2 and 3 block. Protocol 40 repeats 4 to show that two
  // permitted protocols share one disposition.
  for (std::uint16_t disp : {0, 2, 3, 4}) {
    games.push_back(ProtoRecord(static_cast<std::int16_t>(30 + disp), 3, "G", disp));
  }
  games.push_back(ProtoRecord(40, 3, "Also permitted", 4, {"udp 27960"}));
  db.push_back(GroupRecord(3, "Games", games));
  Save(db);

  fx.Committed();
  ASSERT_TRUE(Protocol(30));
  EXPECT_EQ(Protocol(30)->GetParent()->GetName(), "Games") << "the group exists before its protocols";
  EXPECT_EQ(Criteria(40), std::vector<std::string>{"udp 27960"});
  for (std::int32_t number : {30, 32, 33, 34, 40}) {
    SCOPED_TRACE(number);
    const std::uint32_t action = number == 34 || number == 40 ? PD::Permit : PD::Block;
    // The empty name stands for the role's template. Entries are expected in the template and in
    // the sets of mode Normal and Default, but not in the PermitAll and MonitorOnly sets checked
    // below.
    for (const char* set : {"", "Normal", "Default"}) {
      const PD* d = Entry("Root", set, number);
      ASSERT_TRUE(d) << set;
      EXPECT_EQ(d->GetAction(), action);
      EXPECT_FALSE(d->GetLog());
      EXPECT_EQ(d->GetBandwidth().GetBlockType(), 0u);
      EXPECT_TRUE(d->GetBandwidth().GetUseDefaultBandwidth());
      EXPECT_EQ(d->GetBandwidth().GetLimit(), 50u);
    }
    for (const char* set : {"PermitAll", "Monitor"}) EXPECT_FALSE(Entry("Root", set, number)) << set;
    EXPECT_FALSE(Entry("Super Administrator", "", number));
    EXPECT_FALSE(Entry("Super Administrator", "SA set", number));
  }
  fx.Committed();
  // Five protocols in three maps make 15 entries, yet they need only two disposition objects, one
  // for Block and one for Permit.
  EXPECT_EQ(fx.Role("Root")->GetProtocolDispositions()->GetCount(), 2u) << "one per action, created once";
  // The five additions are reported in a single alert.
  ASSERT_EQ(fx.alerting.Alerts().size(), 1u);
  EXPECT_EQ(fx.alerting.Alerts()[0].messageId, "mxe_system_db_updated_prot_added");
}

TEST_F(ProtocolSaverTest, ADeletedProtocolLosesEveryReferenceFirst) {
  // Protocol 20 is referred to from templates, sets and notifications spread over three role
  // levels, so cleaning the root role alone would not be enough. The Sales entry for protocol 10
  // is there to prove that unrelated entries survive.
  fx.fx.Root().ProtocolEntry("", 20, PD(PD::Block, false, {})).ProtocolEntry("Normal", 20, PD(PD::Permit, true, {}))
      .ProtocolNotification(20);
  fx.fx.Role("Super Administrator").ProtocolEntry("", 20, PD(PD::Block, false, {}))
      .ProtocolEntry("SA set", 20, PD(PD::Block, false, {})).ProtocolNotification(20);
  fx.fx.Role("Sales").ProtocolEntry("Sales set", 20, PD(PD::Permit, false, {})).ProtocolNotification(20)
      .ProtocolEntry("Sales set", 10, PD(PD::Permit, false, {}));
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  db[1].protocols.clear();
  Save(db);

  const std::string dump = fx.Dump();
  // The blanks around the number matter: they keep 20 from matching inside a longer number such as
  // 120 or 200.
  EXPECT_EQ(dump.find("protocol 20 "), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" 20="), std::string::npos) << dump;
  EXPECT_EQ(dump.find("protocol notification"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" 10=0"), std::string::npos) << "other entries stay\n" << dump;
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_prot_removed");
  EXPECT_FALSE(alerts[0].withModes);
  // The names travel in one parameter, each starting with a line break and two blanks.
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  SMTP"});
  EXPECT_EQ(fx.events.ArgsOf(0x115B0004), "SMTP | 20");
}

TEST_F(ProtocolSaverTest, AForeignProtocolOfAVanishedGroupMovesToUserDefined) {
  // Protocol 25 belongs to the sub-role but sits in the root's group 2. When that group goes, the
  // root's own SMTP is deleted with it, while 25 is moved to group 9.
  fx.fx.Role("Super Administrator").Protocol(25, "Custom mail", 2);
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  db.erase(db.begin() + 1);
  Save(db);

  fx.Committed();
  ASSERT_TRUE(Protocol(25));
  EXPECT_EQ(Protocol(25)->GetParent()->GetExternalID(), 9);
  EXPECT_FALSE(Protocol(20));
  EXPECT_EQ(fx.Dump().find("group 2 "), std::string::npos);
  EXPECT_TRUE(fx.events.HasEvent(0x10010001, 0x15B8000));
  EXPECT_EQ(fx.events.ArgsOf(0x10010001), "Custom Protocol: \"Custom mail\" moved to Protocol Group \"User-Defined\".");
}

// "User-Defined" and the protocols in it are not the database's: a database
// without the group deletes neither.
TEST_F(ProtocolSaverTest, UserDefinedAndItsProtocolsAreKept) {
  // This protocol belongs to the root role and is missing from the database list, just like one
  // due for deletion. Its place in group 9 is what keeps it.
  fx.fx.Root().Protocol(30, "Root custom", 9);
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  db.pop_back();  // no group 9
  Save(db);

  fx.Committed();
  EXPECT_NE(fx.Dump().find("group 9 "), std::string::npos);
  ASSERT_TRUE(Protocol(30));
  EXPECT_EQ(Protocol(30)->GetParent()->GetExternalID(), 9);
  EXPECT_TRUE(Protocol(20));
}

// Built without the fixture class because the seed must lack group 9, the place to which protocol
// 25 would have to move when group 2 vanishes.
TEST(ProtocolSaverNoUserDefinedTest, AVanishedGroupWithAForeignProtocolFailsTheSave) {
  SaverFixture fx;
  fx.fx.Root().ProtocolGroup(1, "Chat").ProtocolGroup(2, "Mail").Protocol(20, "SMTP", 2);
  fx.fx.Role("Super Administrator").Protocol(25, "Custom mail", 2);
  fx.Connect();
  const std::string before = fx.Dump();
  KxDBSaver saver;
  // Protocol 11 is new, so a save that committed part of its work before failing would show in the
  // dump, and an alert sent too early would show in the list.
  saver.GetProtocolRef().categories = {GroupRecord(1, "Chat", {ProtoRecord(11, 1, "New")})};
  try {
    saver.SaveProtocols(7);
    FAIL() << "the save went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "User-Defined Protocol Group not found. Bailing out");
  }
  EXPECT_EQ(fx.Dump(), before);
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

TEST_F(ProtocolSaverTest, AnEditedProtocolWhoseGroupIsMissingIsLoggedAndLeftAlone) {
  fx.Connect();
  kxtest::LogCapture log("FilteringService.Database.DBSaver.Protocols");
  ProtocolCategoryList_wt db = Seeded();
  // The record still sits in Mail's list, so this shows that the saver goes by the number in the
  // record and not by the list that holds it.
  db[1].protocols[0].categoryNumber = 7;  // no group 7 anywhere
  Save(db);
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Protocol Group not found: 7"));
  fx.Committed();
  EXPECT_EQ(Protocol(20)->GetParent()->GetExternalID(), 2);
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

// Alerts: the logging dispositions name blocked (1049) and permitted (1050)
// protocols.
TEST_F(ProtocolSaverTest, AddedProtocolsAreAnnouncedWithTheirDisposition) {
  fx.fx.Root().LoggingDisposition(1049, "Blocked").LoggingDisposition(1050, "Permitted");
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  // A negative number must pass through unchanged, as the event arguments below show. Disposition
  // 4 takes its name from logging disposition 1050, and 3 takes it from 1049.
  db[1].protocols.push_back(ProtoRecord(-3, 2, "IMAP", 4));
  db[1].protocols.push_back(ProtoRecord(21, 2, "POP", 3));
  Save(db);

  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alertId, "mxe_system_db_updated");
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_prot_added");
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  IMAP - Permitted\n  POP - Blocked"});
  EXPECT_EQ(alerts[0].productModes, std::vector<std::string>{"mxe_product_mode_tessarine"});
  EXPECT_TRUE(fx.events.HasEvent(0x115B0002, 0x15B8000));
  EXPECT_EQ(fx.events.ArgsOf(0x115B0002), "IMAP | -3 | Permitted | 4");
}

TEST_F(ProtocolSaverTest, WithoutABlockNameTheLineEndsInTheSeparator) {
  // Only 1050 has a name here. Disposition 2 blocks and so needs 1049, which leaves the text after
  // the separator empty.
  fx.fx.Root().LoggingDisposition(1050, "Permitted");
  fx.Connect();
  ProtocolCategoryList_wt db = Seeded();
  db[1].protocols.push_back(ProtoRecord(21, 2, "POP", 2));
  Save(db);
  auto alerts = fx.alerting.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].parameters, std::vector<std::string>{"\n  POP - "});
}

}  // namespace
