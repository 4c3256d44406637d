/*
 * Checks the policy explanation and the page around it against exact output. The fixture installs
 * a policy agent with scripted targets and a role agent from the test kit, and writes a message
 * file whose texts are just "M" and their number, so an expected string shows which message was
 * chosen and what filled its placeholders. Tests set a script, build a block entry, and compare
 * either the whole comment or a line cut from it. The template engine and block map are
 * process-wide, so they are reset around each test.
 */
#include "KxHttpMoreBlockInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "KxBStream.h"
#include "KxBlockPageKit.h"
#include "KxHttpBlockPageHandler.h"
#include "KxPolicyAgent.h"
#include "KxPolicyAgentKit.h"
#include "KxPolicyBlockInfo.h"
#include "KxPolicyNeighbourKit.h"
#include "KxQRMSvrIniParameters.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "ScopedTimeZone.h"
#include "TempCwd.h"

namespace {

using kxtest::BlockEntryBuilder;
using kxtest::FakeBlockPageRequest;
typedef KxPolicyBlockInfo::targetList_t Targets;

// A policy set whose block information is scripted.
class ScriptedPolicyData : public kxtest::TestPolicySetData {
 public:
  void GetPolicyBlockInfo(const KxUser& user, const KxInetAddress& address, KxPolicyBlockInfo& info) override {
    // Records the question as "user@address", so a test can check that both values of the block
    // entry reached the policy data.
    m_asked = makeString(user.getPath()) + "@" + address.ToString();
    info.SetTargetsForTests(m_type, m_targets);
  }
  KxPolicyBlockInfo::ePolicyTargetType m_type = KxPolicyBlockInfo::TARGET_NONE;
  Targets m_targets;
  std::string m_asked;
};

class MoreBlockInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what earlier tests left in the process-wide objects before the standard tree and
    // messages are written; the reset engine then loads its files in WriteMessages.
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
    m_tree.WriteStandard();
    WriteMessages({});
    auto data = std::make_unique<ScriptedPolicyData>();
    // The raw pointer is taken before ownership moves to the agent. It lets tests change the
    // script later and is valid only until TearDown drops the data.
    m_data = data.get();
    m_policy.SetDataForTests(std::move(data));
  }
  void TearDown() override {
    m_policy.SetDataForTests(nullptr);
    KxBlockMap::Itself().Clear();
    KxHttpBlockPageHandler::Itself().ResetForTests();
  }
  // The standard texts ("M<n>" with its placeholders), some replaced.
  void WriteMessages(const std::vector<std::pair<int, std::string>>& replaced) {
    std::string file;
    // Placeholders are added only to the messages whose values the tests inspect. Message 25, for
    // example, becomes "M25[<POLICYNAME>|<GROUP>]", which shows the policy before the bar and the
    // group after it.
    for (int n = 1; n <= 73; ++n) {
      std::string text = "M" + std::to_string(n);
      if (n == 19 || n == 21 || n == 68) text += "[<POLICYNAME>]";
      if (n == 25) text += "[<POLICYNAME>|<GROUP>]";
      if (n == 27) text += "[<POLICYNAME>|<NETWORK>]";
      if (n == 35) text += "[<POLICYNAME>|<DOMAIN>]";
      if (n == 49) text += "[<ROLENAME>]";
      if (n == 50) text += "[<CATEGORYREASON>]";
      for (const auto& [number, replacement] : replaced) {
        // A replacement stands for the full text, including placeholders, so a test that needs one
        // has to spell it out.
        if (number == n) text = replacement;
      }
      file += std::to_string(n) + " " + text + "\n";
    }
    m_tree.Write("en", "Default", "messagefile.txt", file);
    // Loads the files again, so the new texts also take effect when a test calls this after SetUp.
    KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
  }
  void Script(KxPolicyBlockInfo::ePolicyTargetType type, const Targets& targets) {
    m_data->m_type = type;
    m_data->m_targets = targets;
  }
  std::string Explain(const KxBlockEntry& entry) {
    FakeBlockPageRequest request("");
    return kxtest::Written([&](KxBStream& s) { m_page.sendPolicyInfo(request.Get(), s, entry); });
  }
  // The explanation line alone (between the identity line and the role line).
  std::string Middle(const KxBlockEntry& entry) {
    const std::string all = Explain(entry);
    // Starts after the first line break and tab behind the time label: "M15 09:05\n\tM17\n\tM49[]"
    // yields "M17". The end is found by "M49" and not by the next break, because list rows also
    // begin with a break and a tab. It therefore needs message 49 to keep its standard beginning.
    const std::size_t start = all.find("\n\t", all.find("M15")) + 2;
    const std::size_t end = all.find("\n\tM49");
    return all.substr(start, end - start);
  }

  // The order of these members matters. The tree needs the directory's path, and each slot is
  // declared after the agent it points to, so it is destroyed before that agent.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  KxPolicyAgent m_policy;
  kxtest::ScopedSingleton<KxPolicyAgent> m_policySlot{&m_policy};
  kxtest::KitRoleAgent m_roles;
  kxtest::ScopedSingleton<KxRoleAgent> m_roleSlot{&m_roles};
  ScriptedPolicyData* m_data = nullptr;
  KxHttpMoreBlockInfo m_page;
};

TEST_F(MoreBlockInfoTest, NoPolicyGivesTheWholeCommentByteForByte) {
  kxtest::ScopedTimeZone utc("UTC");
  // The base value is 08:00 UTC; one hour and five minutes more give 09:05. The fixed time zone
  // keeps the local-time format from changing the expected text.
  kxtest::FakeClock clock(1796976000 + 3600 + 300);  // 09:05 UTC
  const KxBlockEntry entry =
      BlockEntryBuilder().User("LDAP://dc/alice").Address(KxInetAddress("10.1.2.3")).Category(66, 1).Build();
  // Category reason 1 selects message 51 + 1, hence "M50[M52]", and an empty role name leaves
  // "M49[]". The line breaks and tabs are part of the comparison.
  EXPECT_EQ(Explain(entry),
            "\r\n<!--\r\n\tM13 LDAP://dc/alice M14 10.1.2.3 M15 09:05\n\tM17\n\tM49[]\n\tM50[M52]\r\n-->\n");
  EXPECT_EQ(m_data->m_asked, "LDAP://dc/alice@10.1.2.3");
  // One explanation asks the role agent exactly once.
  EXPECT_EQ(m_roles.Calls(), 1);
  EXPECT_EQ(m_page.TotalPolicyInfo(), 1u);
}

TEST_F(MoreBlockInfoTest, TargetTypesAndListSizes) {
  const Targets none;
  const Targets one{{L"cn=staff", L"role-3**Strict"}};
  // Covers a one-digit role id, a two-digit one and the plain "Default", which has no prefix to
  // strip and is shown as "Global".
  const Targets three{{L"cn=a", L"role-3**P1"}, {L"cn=b", L"Default"}, {L"cn=c", L"role-12**P3"}};
  const Targets domains{{L"WinNT://corp", L"role-0**D1"}, {L"WinNT://lab", L"D2"}};
  const Targets network{{L"10.0.0.1 to 10.0.0.9", L"role-3**Net"}};
  struct Case {
    KxPolicyBlockInfo::ePolicyTargetType type;
    Targets targets;
    bool restrictive;
    std::string middle;
  };
  // The restrictive flag changes the heading for several groups, 24 to 23, but not the one for
  // domains. An empty list selects a message of its own for each type. The last case casts a
  // number that matches no branch, so its explanation is empty.
  const std::vector<Case> cases{
      {KxPolicyBlockInfo::TARGET_DEFAULT, none, false, "M18"},
      {KxPolicyBlockInfo::TARGET_USER, one, false, "M19[Strict]"},
      {KxPolicyBlockInfo::TARGET_IP, one, false, "M21[Strict]"},
      {KxPolicyBlockInfo::TARGET_GROUP, one, false, "M25[Strict|cn=staff]"},
      {KxPolicyBlockInfo::TARGET_GROUP, three, false, "M24\n\tcn=a: P1\n\tcn=b: Global\n\tcn=c: P3\n"},
      {KxPolicyBlockInfo::TARGET_GROUP, three, true, "M23\n\tcn=a: P1\n\tcn=b: Global\n\tcn=c: P3\n"},
      {KxPolicyBlockInfo::TARGET_DOMAIN, one, false, "M35[Strict|cn=staff]"},
      {KxPolicyBlockInfo::TARGET_DOMAIN, domains, true, "M37\n\tWinNT://corp: D1\n\tWinNT://lab: D2\n"},
      {KxPolicyBlockInfo::TARGET_NETWORK, network, false, "M27[Net|10.0.0.1 to 10.0.0.9]"},
      {KxPolicyBlockInfo::TARGET_USER, none, false, "M20"},
      {KxPolicyBlockInfo::TARGET_IP, none, false, "M22"},
      {KxPolicyBlockInfo::TARGET_NETWORK, none, false, "M28"},
      {KxPolicyBlockInfo::TARGET_GROUP, none, false, "M26"},
      {KxPolicyBlockInfo::TARGET_DOMAIN, none, false, "M36"},
      {static_cast<KxPolicyBlockInfo::ePolicyTargetType>(6), one, false, ""},
  };
  // All cases run on the same page object, so the counters checked after the loop are sums over
  // the table.
  for (const Case& c : cases) {
    Script(c.type, c.targets);
    m_data->SetUseMoreRestrictiveBlockingForTests(c.restrictive);
    EXPECT_EQ(Middle(BlockEntryBuilder().Build()), c.middle) << c.type << " " << c.targets.size();
  }
  // Empty lists: user and network count as users, the address apart, groups apart, domains nowhere.
  EXPECT_EQ(m_page.NoUserPolicyAssignment(), 2u);
  EXPECT_EQ(m_page.NoWorkstationPolicyAssignment(), 1u);
  EXPECT_EQ(m_page.NoGroupPolicyAssignment(), 1u);
}

TEST_F(MoreBlockInfoTest, EmptyListsAreLoggedAsErrors) {
  // The capture must exist before the explanation runs, and it names the same log channel as the
  // page's logger.
  kxtest::LogCapture log("FilteringService.BlockPages");
  Script(KxPolicyBlockInfo::TARGET_USER, {});
  Explain(BlockEntryBuilder().Build());
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error : targets.size() <= 0"));
}

TEST_F(MoreBlockInfoTest, PolicyExceptionsAndReasons) {
  // A group target is scripted on purpose: the expected "M68" texts show that an exception wins
  // over the target type, which alone would have given message 25.
  Script(KxPolicyBlockInfo::TARGET_GROUP, {{L"cn=g", L"role-1**G"}});
  BlockEntryBuilder exception;
  exception.Code(KxDisposition::BLOCKED_BY_POLICY_EXCEPTION);
  exception.Disposition().SetPolicyDetail("No dice");
  EXPECT_EQ(Middle(exception.Build()), "M68[No dice]");
  // Without a detail the first target's policy is used and loses its prefix, so "role-1**G"
  // becomes "G". With no target either, the brackets stay empty.
  exception.Disposition().SetPolicyDetail("");
  EXPECT_EQ(Middle(exception.Build()), "M68[G]");
  Script(KxPolicyBlockInfo::TARGET_NONE, {});
  EXPECT_EQ(Middle(exception.Build()), "M68[]");

  // The reason line: the category's reason, cloud blocks always 62, unknown reasons empty.
  auto reasonLine = [&](const KxBlockEntry& entry) {
    const std::string all = Explain(entry);
    // The reason is the last line that starts with a tab. The six characters cut from the end are
    // the closing "\r\n-->\n".
    const std::size_t at = all.rfind("\n\t") + 2;
    return all.substr(at, all.size() - at - 6);
  };
  // Reasons 8 and 0 give messages 59 and 51, while 12 lies just past the map's last key. The cloud
  // application entry has reason 1 and still shows message 62.
  EXPECT_EQ(reasonLine(BlockEntryBuilder().Category(66, 8).Build()), "M50[M59]");
  EXPECT_EQ(reasonLine(BlockEntryBuilder().Category(66, 0).Build()), "M50[M51]");
  EXPECT_EQ(reasonLine(BlockEntryBuilder().Category(66, 12).Build()), "M50[]");
  EXPECT_EQ(reasonLine(BlockEntryBuilder().Mode(KxPolicyDefs::CLOUDAPP_BLOCK).Category(66, 1).Build()),
            "M50[M62]");
}

TEST_F(MoreBlockInfoTest, NamesStayInsideTheComment) {
  Script(KxPolicyBlockInfo::TARGET_GROUP, {{L"--> <b>", L"role-2**x\"y"}});
  const std::string all = Explain(BlockEntryBuilder().User("a-->b").Build());
  // The comment's own closing mark and line break take the last four characters, so the first
  // "-->" found there proves that neither the user nor the group name closed it earlier.
  EXPECT_EQ(all.find("-->"), all.size() - 4) << all;
  EXPECT_NE(all.find("M25[x&quot;y|--&gt; &lt;b&gt;]"), std::string::npos) << all;
}

TEST_F(MoreBlockInfoTest, PlaceholdersAreReplacedOnceAndMissingTextsStayEmpty) {
  // Message 19 carries its placeholder twice and message 49 carries none; this shows the single
  // replacement and the skipped role lookup in one run.
  WriteMessages({{19, "a <POLICYNAME> b <POLICYNAME>"}, {49, "no role here"}});
  Script(KxPolicyBlockInfo::TARGET_USER, {{L"u", L"P"}});
  const std::string all = Explain(BlockEntryBuilder().Build());
  EXPECT_NE(all.find("\ta P b <POLICYNAME>\n\tno role here\n"), std::string::npos) << all;
  EXPECT_EQ(m_roles.Calls(), 0);  // the role is looked up only for its placeholder
}

TEST_F(MoreBlockInfoTest, PageAndDiagnostics) {
  m_tree.Write("en", "Custom", "moreInfo.html", "<p>$*KX_SESSIONID*$</p>");
  KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
  // The id of the stored entry becomes the session in the request, and the custom template prints
  // it back, which ties the page to that entry.
  const unsigned long id = BlockEntryBuilder().Add();
  FakeBlockPageRequest request("kx-session=" + std::to_string(id));
  EXPECT_EQ(kxtest::Written([&](KxBStream& s) { m_page.handleRequest(request.Get(), s); }),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF8\r\n\r\n<p>" +
                std::to_string(id) + "</p>");
  // An empty address list raises the explanation and workstation counters to 1. The request total
  // is also 1, but from handleRequest above: that template holds no policy token, and a direct
  // explanation does not count as a request.
  Script(KxPolicyBlockInfo::TARGET_IP, {});
  Explain(BlockEntryBuilder().Build());

  std::ostringstream details, general, other;
  m_page.PrintSelf(details, KxPrintSelf::eDetails);
  m_page.PrintSelf(general, KxPrintSelf::eGeneral);
  // A level outside the general-to-details range, for which only the name line is expected.
  m_page.PrintSelf(other, static_cast<KxPrintSelf::PrintSelfLevel>(4));
  EXPECT_EQ(details.str(),
            "HttpMoreBlockInfo\r\n  total Send Policy info: 1\r\n  no User Policy assignment 0\r\n"
            "  no Group Policy assignment 0\r\n  no Workstation Policy assignment 1\r\n  total requests: 1\r\n\r\n");
  EXPECT_EQ(general.str(), "HttpMoreBlockInfo\r\n  total requests: 1\r\n\r\n");
  EXPECT_EQ(other.str(), "HttpMoreBlockInfo\r\n");
  kstr::diag::KxInspector inspector;
  m_page.HandleInspection(inspector);
  // The reported keys are the page's member names and the values are decimal strings, so renaming
  // a key breaks this comparison.
  EXPECT_EQ(inspector.GetValues(),
            (kstr::diag::KxInspector::Values{{"m_totalPolicyInfo", "1"},
                                             {"m_noUserPolicyAssignment", "0"},
                                             {"m_noGroupPolicyAssignment", "0"},
                                             {"m_noWorkstationPolicyAssignment", "1"},
                                             {"m_totalRequests", "1"}}));
}

}  // namespace
