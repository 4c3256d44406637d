/*
 * Commits protocols with criterion texts to a fixture model, connects a broker to it and checks
 * what a KxTunneledMap built on top answers. A test seeds the model, adds its protocols and calls
 * Connect before it constructs the map, because the constructor reads the broker's view and asks
 * the scripted policy service for BlockUserAgent. Later protocols reach a living map once they are
 * committed and the broker is flushed. Results are seen through the two lookups, the inspected
 * values, and the captured log and events.
 */
#include "KxTunneledMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "EventLogCapture.h"
#include "IProtocolCriterion.h"
#include "IWebFiltering.h"
#include "InspectionProbe.h"
#include "KxConnectedBroker.h"
#include "KxServiceTestSupport.h"
#include "LogCapture.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"
#include "TestApplication.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// The policy service answering BlockUserAgent with a scripted value or code.
class BlockUserAgentService : public kxtest::FakePolicyService {
 public:
  KxErrorCode GetValue(const KxWString& path, KxWString& value) override {
    if (path != KX_PS_BLOCK_USER_AGENT) return KX_PS_NO_VALUE;
    // The value is filled in even when m_code reports a failure, so a test can show that the map
    // then disregards it.
    value = m_value;
    return m_code;
  }
  KxWString m_value = L"0";
  KxErrorCode m_code = 0;
};

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// A version-3 criterion with the given pattern lines.
std::string Crit(const std::string& lines) { return "3 1 X\n1 any any -> any any\n" + lines; }

const char* const kBrokerInspectName = "FilteringService.BrokerAgent";

class TunneledMapTest : public ::testing::Test {
 protected:
  TunneledMapTest() {
    kxtest::ResetPlatform();
    // Protocol puts its protocols into the first group of the view, so a group has to be there
    // before the first call.
    m_fx.Root().ProtocolGroup(1, "Chat");
  }
  ~TunneledMapTest() override { test::ClearFaults(); }

  // Adds protocol `id` with `criteria` to the root role (seed or commit).
  void Protocol(std::int16_t id, const std::vector<std::string>& criteria) {
    auto add = [&](IView& view) {
      refcnt_ptr<IRole> root = view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
      // Takes the first group without testing for the end of the collection.
      refcnt_ptr<IProtocolGroup> group = view.GetAllObjects<IProtocolGroup>()->GetIterator().Current();
      refcnt_ptr<IProtocol> p = AddProtocol(*root, id, "p" + std::to_string(id), group.get());
      for (const std::string& c : criteria) AddProtocolCriterion(*p, Bytes(c));
    };
    m_fx.Commit(add);
  }
  void Connect() { m_broker = std::make_unique<kxtest::ConnectedBroker>(m_fx); }
  static std::string Exceptions() {
    for (const auto& [key, value] : kxtest::Inspect(kBrokerInspectName)) {
      if (key == "TotalExceptionCount") return value;
    }
    // Keeps a counter that is not reported apart from one that stands at "0".
    return "<none>";
  }

  kxtest::BrokerFixture m_fx;
  BlockUserAgentService m_policy;
  kxtest::FakeService<KxPolicyServiceBase> m_policyService{&m_policy};
  // Declared last and therefore destroyed first, while the fixture it was built from still exists.
  std::unique_ptr<kxtest::ConnectedBroker> m_broker;
};

TEST_F(TunneledMapTest, EntriesFromHeaderPatterns) {
  m_fx.SeedMinimalModel();
  Protocol(10, {Crit("1 header[0-0]=<User-Agent agentA>"), Crit("2 header[0-0]=<USERAGENT agentB>")});
  // Only hostA, orA and orH give entries here. "user agent" with a space is not an accepted header
  // name, the "#" pattern is negated, and patterns joined by "and" are left out. With agentA and
  // agentB from protocol 10 that makes three user agents and two hosts, the sizes checked below.
  Protocol(11, {Crit("1 header[0-0]=<Host hostA>"), Crit("1 header[0-0]=<user agent x>"),
                Crit("1 header[0-0]#<Host negated>"), Crit("1 header[0-0]=Host only"),
                Crit("1 header[0-0]=<User-Agent andA> and header[0-0]=<Host andH>"),
                Crit("1 (header[0-0]=<User-Agent orA> or header[0-0]=<Host orH>)")});
  Connect();
  KxTunneledMap map;
  EXPECT_EQ(10, map.GetProtocolIDFromUserAgent("agentA/1.0"));
  EXPECT_EQ(10, map.GetProtocolIDFromUserAgent("agentB"));
  EXPECT_EQ(11, map.GetProtocolIDFromHost("hostA"));
  EXPECT_EQ(11, map.GetProtocolIDFromUserAgent("orA"));
  EXPECT_EQ(11, map.GetProtocolIDFromHost("orH"));
  // Each text is tried on both lists, so an entry filed under the wrong header would be noticed
  // too.
  for (const char* none : {"x", "negated", "only", "andA", "andH"}) {
    EXPECT_EQ(0, map.GetProtocolIDFromUserAgent(none)) << none;
    EXPECT_EQ(0, map.GetProtocolIDFromHost(none)) << none;
  }
  const auto values = kxtest::Inspect("FilteringService.Policies.TunneledMap");
  ASSERT_EQ(4u, values.size());
  EXPECT_EQ("userAgentsSize", values[0].first);
  EXPECT_EQ("3", values[0].second);
  EXPECT_EQ("not visible\t10\nnot visible\t10\nnot visible\t11\n", values[1].second);
  EXPECT_EQ("imHostnamesSize", values[2].first);
  EXPECT_EQ("2", values[2].second);
  EXPECT_EQ("imHostnames", values[3].first);
  std::ostringstream printed;
  map.PrintSelf(printed, KxPrintSelf::eDetails);
  EXPECT_NE(std::string::npos, printed.str().find("Tunneled Map - PrintSelf - Level: 3"));
  EXPECT_NE(std::string::npos, printed.str().find("User Agents\nnot visable\t10\n"));
  EXPECT_NE(std::string::npos, printed.str().find("IMHostnames\nnot visable\t11\n"));
  EXPECT_EQ(std::string::npos, printed.str().find("agentA")) << "pattern texts are never printed";
}

TEST_F(TunneledMapTest, MatchingWindows) {
  m_fx.SeedMinimalModel();
  Protocol(20, {Crit("1 header[0-0]=<User-Agent abc>")});
  Protocol(21, {Crit("1 header[2-4]=<User-Agent xyz>")});
  Protocol(22, {Crit("1 header[9-9]=<User-Agent far>")});
  // The last offset is the largest 32-bit number, so adding the name's length overflows 32 bits;
  // the search must still cover the whole text.
  Protocol(23, {Crit("1 header[0-4294967295]=<User-Agent any>")});
  Protocol(24, {Crit("1 header[0-4294967295]=<User-Agent Late>")});
  Protocol(25, {Crit("1 header[0-9]=<User-Agent dup>")});
  // The same text and window as protocol 25, to show that the entry loaded first wins.
  Protocol(26, {Crit("1 header[0-9]=<User-Agent dup>")});
  Connect();
  KxTunneledMap map;
  struct Case {
    const char* text;
    int id;
  };
  // With offsets 2 to 4, "xyz" is found after two, three or four dots but not after five. "zabc"
  // fails because "abc" may start only at 0, and "far" because the text is shorter than offset 9.
  // "late Late" matches at offset 5, since the lower-case word differs.
  const Case cases[] = {
      {"abcdef", 20}, {"zabc", 0},      {"..xyz", 21},   {"...xyz", 21}, {"....xyz", 21},
      {".....xyz", 0}, {"far", 0},      {"", 0},         {"ABC", 0},     {"text with any inside", 23},
      {"late Late", 24}, {"dup", 25},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, map.GetProtocolIDFromUserAgent(c.text)) << c.text;
}

TEST_F(TunneledMapTest, ParseErrorsAndReadErrors) {
  m_fx.SeedMinimalModel();
  // The first criterion fails at its first character; the second belongs to the same protocol and
  // must still be read.
  Protocol(30, {"9 1 X", Crit("1 header[0-0]=<Host good>")});
  Connect();
  kxtest::LogCapture log;
  {
    // This map is gone before the next one is built, so the reload further down happens in one map
    // and reports one exception.
    KxTunneledMap map;
    EXPECT_EQ(30, map.GetProtocolIDFromHost("good")) << "the other criteria still give entries";
    EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error occurred parsing protocol criterion: (1,1) : error ERR4002"));
  }

  // Load writes its event only when an application object exists, so this has to precede the
  // reload.
  kxtest::TestApplication app;
  kxtest::EventLogCapture events;
  KxTunneledMap map;
  EXPECT_EQ(30, map.GetProtocolIDFromHost("good"));
  // A bad escaped signature is not a parse error: it ends the walk.
  Protocol(31, {Crit("1 header[0-0]=<Host first>")});
  // The first criterion of protocol 32 ends the walk, so neither its second criterion nor protocol
  // 33 is reached.
  Protocol(32, {Crit("1 header[0-0]=<Host 0xZZ>"), Crit("1 header[0-0]=<Host after>")});
  Protocol(33, {Crit("1 header[0-0]=<Host later>")});
  // Removes what the construction logged, so the error found below belongs to the reload.
  log.Clear();
  // One flush after three commits gives one failed load, hence the exception count of 1 below.
  m_broker->Flush();
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Error in reading protocols"));
  EXPECT_TRUE(events.HasEvent(0x314E000B, 0x14E));
  // Protocols 30 and 31 were read before the failure, and their entries are installed although the
  // walk did not finish.
  EXPECT_EQ(30, map.GetProtocolIDFromHost("good"));
  EXPECT_EQ(31, map.GetProtocolIDFromHost("first"));
  EXPECT_EQ(0, map.GetProtocolIDFromHost("after"));
  EXPECT_EQ(0, map.GetProtocolIDFromHost("later"));
  EXPECT_EQ("1", Exceptions()) << "the broker agent was told";
}

TEST_F(TunneledMapTest, BlockUserAgentSetting) {
  m_fx.SeedMinimalModel();
  Connect();
  struct Case {
    const wchar_t* value;
    KxErrorCode code;
    bool on;
  };
  // The last row pairs the value "1" with a failure code: the code decides, and the flag keeps its
  // initial false.
  const Case cases[] = {{L"1", 0, true},     {L"true", 0, true},   {L"TRUE", 0, false},
                        {L"", 0, false},     {L"1", KX_PS_NO_VALUE, false}};
  for (const Case& c : cases) {
    m_policy.m_value = c.value;
    m_policy.m_code = c.code;
    // A new map for each row, because the setting is read during construction.
    KxTunneledMap map;
    EXPECT_EQ(c.on, map.BlockUserAgent()) << makeString(c.value) << " " << c.code;
  }
}

TEST_F(TunneledMapTest, ReloadsOnProtocolChangesWhileLookupsRun) {
  m_fx.SeedMinimalModel();
  Protocol(40, {Crit("1 header[0-0]=<User-Agent v0>")});
  Connect();
  KxTunneledMap map;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The text contains all the names from v0 to v3, so it matches whichever list is in force;
        // an id outside 40 to 43 would point to a list read during its exchange.
        const int id = map.GetProtocolIDFromUserAgent("v0 v1 v2 v3");
        EXPECT_TRUE(id == 0 || (id >= 40 && id <= 43)) << id;
      }
    });
  }
  for (std::int16_t id = 41; id <= 43; ++id) {
    // The name follows the id: protocol 41 looks for "v1" and protocol 43 for "v3".
    Protocol(id, {Crit("1 header[0-0]=<User-Agent v" + std::to_string(id - 40) + ">")});
    m_broker->Flush();
    // Looks up straight after the flush, so the reload has to be complete when Flush returns.
    EXPECT_EQ(id, map.GetProtocolIDFromUserAgent("v" + std::to_string(id - 40))) << "type 55 reloads the map";
  }
  // The readers use `map` and `stop` by reference, so they are stopped and joined before either
  // goes out of scope.
  stop.store(true);
  for (std::thread& t : readers) t.join();
}

}  // namespace
