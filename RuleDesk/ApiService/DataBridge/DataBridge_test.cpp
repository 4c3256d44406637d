/*
 * Runs DataBridge against a broker fixture whose store, clock and configuration the tests can
 * alter, and checks what it returns, throws, logs and counts. SetUp() seeds roles, categories,
 * URLs, addresses and a credential; a test then builds a bridge, calls Init() and works through
 * it. Changes made with m_fx.Commit() stand for another writer, and the bridge sees them once its
 * long-lived view has advanced. The later tests add a TransactionJournal, set before Init(), and
 * repeat commits under the same transaction ID to see whether the bridge recognises its own
 * earlier check-in or makes the commit again.
 */
#include "DataBridge.h"

#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApiIniParameters.h"
#include "ClearPassword.h"
#include "ApiService.h"
#include "ChangeRecord.h"
#include "IWebFiltering.h"
#include "BrokerFixture.h"
#include "DataBridgeExceptions.h"
#include "FakeClock.h"
#include "FakeService.h"
#include "IApiCredential.h"
#include "ICategory.h"
#include "ICustomizedUrl.h"
#include "IRole.h"
#include "Library.h"
#include "InspectionProbe.h"
#include "JsonParser.h"
#include "Mutex.h"
#include "TransactionJournal.h"
#include "FaultInjectingDatastore.h"
#include "KxArbiterConfigBase.h"
#include "KxBrokerTestSupport.h"
#include "LogCapture.h"
#include "Password.h"
#include "PolicyClientTestHooks.h"
#include "PolicyExceptions.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

using namespace kstr::PolicyBroker;
using kstr::refcnt_ptr;
using kstr::diag::LV_DEBUG;

namespace {

// The log channel that the captures filter on and that Inspect() reads the status lines from.
const char* const kBridgeLog = "RuleDesk.DataBridge";
using BrokerFixtureServerException = kxtest::BrokerFixture::ServerException;

// Every test gets a freshly seeded store, since gtest builds a new fixture object for each one.
// The expected numbers throughout this file come from the seed in SetUp(), so a change there moves
// many of them.
class DataBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    // 1899 and 1901 are API categories of the root role, the second a child of the first, and 10
    // is an ordinary one. The gap at 1900 is what the numbering test further down fills first.
    m_fx.Root().Category(10, "Sport").Category(1899, "Custom A").AddedByApi(1899).ChildCategory(1901, "Custom B", 1899).AddedByApi(1901);
    m_fx.Role("Super Administrator").Category(20, "SA own").SubRole("Sales");
    // Marked as added by the API but held by the Sales role, so it tells apart the API flag from
    // membership in the API list: GetAllCategories() returns it and GetApiCategories() does not.
    m_fx.Role("Sales").Category(1950, "Sales list").AddedByApi(1950);
    // The repeated a.example under 1899, and its third use under 10, check that duplicates are
    // kept and that one URL can gather several category IDs. c.example is given with three
    // protocols and d.example with two, which the URL count in the status treats differently.
    m_fx.Root()
        .CustomUrls(1899, {"a.example", "b.example", "a.example"})
        .CustomUrls(10, {"a.example", "ftp://c.example", "http://c.example", "https://c.example", "http://d.example",
                         "https://d.example"})
        .CustomIps(1901, {"10.0.0.1", "10.0.0.5-10.0.0.9"})
        .ApiCredential("api-user", kstr::MakePassword("s3cret!"));
    m_fx.CommitSeed();
  }
  // gtest calls this after a failed ASSERT as well, so a test that stops before its armed fault
  // was hit still clears it.
  void TearDown() override { test::ClearFaults(); }

  // Builds and connects a bridge whose transactions expire after the given minutes. An exception
  // from Init() passes to the caller and the unique_ptr frees the half-made bridge, which the
  // connection failure test relies on.
  std::unique_ptr<DataBridge> Connected(uint32_t minutes = 10) {
    auto bridge = std::make_unique<DataBridge>(false, false, minutes);
    bridge->Init();
    return bridge;
  }
  // Parses the bridge's status text as JSON. A name that is not in the status yields a null value,
  // and asUInt() turns that into 0, so a misspelled name looks like a zero counter; the tests
  // therefore compare against non-zero numbers.
  static Json::Value Status(DataBridge& bridge) {
    std::string text;
    bridge.GetStatus(text);
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << text;
    return v;
  }

  kxtest::BrokerFixture m_fx;
  // Holds a reference to m_fx, and m_service holds a pointer to this, so the three must stay in
  // this order: members are built from the top down and destroyed in reverse. Tests change m_info
  // after connecting to make later operations fail.
  kxtest::FakeArbiterConfig m_config{m_fx};
  kxtest::FakeService<KxArbiterConfigBase> m_service{&m_config};
};

// Follows one transaction slot through start, refusal, expiry and release. With a life of 10
// minutes, each step of 10 minutes and 1 second on the fake clock takes the current transaction
// just past its end.
TEST_F(DataBridgeTest, TransactionsOverTheBrokersRegistry) {
  kxtest::FakeClock clock(1000000);
  auto bridge = Connected(10);
  // Read after Init(), so the log-ons made while connecting are left out of the difference taken
  // at the end.
  const int logons = m_fx.Faulty().Logons();

  // Starts with a value so that the check for an empty string proves StartTransaction() overwrites
  // it when there is no expired transaction to name.
  std::string oldId = "x";
  const std::string first = bridge->StartTransaction(oldId);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(oldId, "");
  EXPECT_EQ(bridge->GetCurrentTransaction(), first);
  try {
    bridge->StartTransaction(oldId);
    FAIL() << "a second transaction started";
  } catch (const DataBridgeExceptions::LockedTransaction& e) {
    EXPECT_STREQ(e.what(), "Another transaction ID already exists");
    EXPECT_EQ(e.code(), 409);
  }
  EXPECT_EQ(Status(*bridge)["Total locked transaction errors"].asUInt(), 1u);

  // After the expiry the next start releases the old one and names it.
  clock.Advance(KxTimePeriod(0, 0, 10, 1));
  const std::string second = bridge->StartTransaction(oldId);
  EXPECT_NE(second, first);
  EXPECT_EQ(oldId, first);

  // Not held → 500; the held one after its expiry is still released.
  try {
    bridge->ClearTransaction(first);
    FAIL();
  } catch (const DataBridgeExceptions::TransactionError& e) {
    EXPECT_STREQ(e.what(), "Input transaction is invalid");
    EXPECT_EQ(e.code(), 500);
  }
  clock.Advance(KxTimePeriod(0, 0, 10, 1));
  EXPECT_NO_THROW(bridge->ClearTransaction(second));
  EXPECT_EQ(bridge->GetCurrentTransaction(), "");
  // The seven are three accepted or refused starts up to the first expiry and after it, two clears
  // and two reads of the current transaction. Status() is called in between and adds none, as it
  // reports the bridge's own counters.
  EXPECT_EQ(m_fx.Faulty().Logons() - logons, 7) << "one log-on per operation";
}

// The new id is in the journal before the broker holds it, so a kill in
// between leaves what the next start releases; a refused id is not kept,
// and one that cannot be recorded is never registered.
TEST_F(DataBridgeTest, ANewIdIsRecordedBeforeTheBrokerHoldsIt) {
  kxtest::TempCwd dir;
  auto journal = std::make_shared<TransactionJournal>(dir.path() + "/");
  auto bridge = std::make_unique<DataBridge>(false, false, 10);
  // The journal must be in place before the first start, because StartTransaction() writes the new
  // ID there ahead of registering it.
  bridge->SetJournal(journal);
  bridge->Init();
  std::string oldId;
  const std::string id = bridge->StartTransaction(oldId);
  EXPECT_EQ(journal->RegisteredIds(), std::vector<std::string>{id});
  EXPECT_THROW(bridge->StartTransaction(oldId), DataBridgeExceptions::LockedTransaction);
  // The refused start had its own ID recorded before the broker answered, so finding just the
  // first one here shows that the refused ID was taken out again.
  EXPECT_EQ(journal->RegisteredIds(), std::vector<std::string>{id});
  bridge->ClearTransaction(id);

  // The directory does not exist, so the write of the record fails. The transaction before it was
  // cleared first; otherwise the empty current transaction checked below could not show that
  // nothing was registered.
  bridge->SetJournal(std::make_shared<TransactionJournal>(dir.path() + "/missing/"));
  try {
    bridge->StartTransaction(oldId);
    FAIL() << "started without its record";
  } catch (const DataBridgeExceptions::FolderUnwritable& e) {
    EXPECT_NE(std::string(e.what()).find("Could not record a new transaction: cannot write in RuleDesk's folder " +
                                         dir.path() + "/missing/ (No such file or directory)"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(e.code(), 503);
  }
  EXPECT_EQ(bridge->GetCurrentTransaction(), "");
}

// A broker that cannot be reached is named with what stops it, in the
// error every caller passes on (the REST answer, the commit's waiting reason).
TEST_F(DataBridgeTest, AConnectionFailureNamesTheBrokerAndTheCause) {
  // The fault is used up by the first log-on, which is why the same Connected() call succeeds a
  // few lines later.
  m_fx.FailNext("Logon", BrokerFixtureServerException::NoDatabase, "no database here");
  try {
    Connected();
    FAIL() << "connected";
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    const std::string text = e.what();
    // rfind() with position 0 can match only at the start, so this checks a prefix: the message
    // must open with the place of the failure and the broker's host.
    EXPECT_EQ(text.rfind("Error thrown in ConnectOM(): the policy broker at " + m_fx.Host() + ":", 0), 0u) << text;
    EXPECT_NE(text.find("no database here"), std::string::npos) << text;
  }
  auto bridge = Connected();
  // Changed after a good connection, to show that each operation reads the configuration again and
  // names the host it tried, not the one that Init() reached.
  m_config.m_info.host = L"nobroker-a";
  std::string oldId;
  try {
    bridge->StartTransaction(oldId);
    FAIL() << "started";
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("the policy broker at nobroker-a:"), std::string::npos) << e.what();
  }
}

// Scripts the broker's raw answers to a registration. An answer that is not the bridge's own ID
// means someone else holds the slot; text after the space is the old transaction's ID. So "other
// old" gives "old", while "other" and an empty answer give an empty old ID.
TEST_F(DataBridgeTest, RegistrationAnswersTheRealRegistryNeverGives) {
  auto bridge = Connected();
  struct Case {
    const char* answer;
    const char* oldId;
  };
  const Case cases[] = {{"other old", "old"}, {"other", ""}, {"", ""}};
  uint32_t locked = 0;
  for (const Case& c : cases) {
    m_fx.Faulty().AnswerNextRegistration(c.answer);
    // Reset on each round, because oldId must be overwritten even when StartTransaction() throws.
    std::string oldId = "x";
    EXPECT_THROW(bridge->StartTransaction(oldId), DataBridgeExceptions::LockedTransaction) << c.answer;
    EXPECT_EQ(oldId, c.oldId) << c.answer;
    EXPECT_EQ(Status(*bridge)["Total locked transaction errors"].asUInt(), ++locked);
  }
}

// Checks that a commit moves the long-lived view forward after a successful check-in and leaves it
// alone after a failed one, so that later queries do not run on a state the commit never reached.
TEST_F(DataBridgeTest, CommitAdvancesTheLongLivedViewOnlyOnSuccess) {
  auto bridge = Connected();
  // The agent's notification thread moves the view on: read under its lock.
  const auto viewId = [&] {
    kstr::Lock<kstr::Mutex> lock(bridge->GetBrokerAgent()->GetViewLock());
    return bridge->GetBrokerAgent()->GetView()->GetID();
  };
  const uint32_t before = viewId();
  // Another writer's change puts a newer view in the store. The command list below is empty, so
  // this is what gives the successful commit something to advance to.
  m_fx.Commit([](IView& v) {
    v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Chess"), 77);
  });
  CommandBase::Commands_t commands;
  // Hits the first commit only. The library's InvalidOperation reaches the caller as
  // DataFetchError and is counted as one data fetch error; the second commit runs without a fault.
  m_fx.ThrowOnNext<InvalidOperation>("Checkin");
  EXPECT_THROW(bridge->CommitTransaction("t", commands), DataBridgeExceptions::DataFetchError);
  EXPECT_EQ(viewId(), before);
  EXPECT_EQ(Status(*bridge)["Total data fetch errors"].asUInt(), 1u);

  kxtest::LogCapture cap(kBridgeLog, LV_DEBUG);
  bridge->CommitTransaction("t", commands);
  const uint32_t after = viewId();
  EXPECT_GT(after, before);
  EXPECT_TRUE(cap.Has(LV_DEBUG, "CommitTransaction() - Before advancing, current view: " + std::to_string(before)));
  EXPECT_TRUE(cap.Has(LV_DEBUG, "CommitTransaction() - After advancing, current view: " + std::to_string(after)));
}

// Provokes each kind of failure and checks that the counters add up, both in the JSON status and
// in the lines the diagnostics inspection prints.
TEST_F(DataBridgeTest, StatusTotalsEveryErrorKind) {
  auto bridge = Connected();
  std::string oldId;
  bridge->StartTransaction(oldId);
  EXPECT_THROW(bridge->StartTransaction(oldId), DataBridgeExceptions::LockedTransaction);
  EXPECT_THROW(bridge->ClearTransaction("nobody"), DataBridgeExceptions::TransactionError);
  ApiDefinitions::Urls_t urls;
  // An unknown category is thrown as InvalidInput but has no counter of its own: it is the one
  // data fetch error expected below.
  EXPECT_THROW(bridge->GetURLs(42, urls), DataBridgeExceptions::InvalidInput);
  // The lines above need a working broker, so the configuration is broken last. From here each
  // call adds a connection error, whatever it was meant to do.
  m_config.m_info.host = L"nobroker-a";
  EXPECT_THROW(bridge->GetCurrentTransaction(), DataBridgeExceptions::ConnectionError);
  m_config.m_infoStatus = 3;
  EXPECT_THROW(bridge->StartTransaction(oldId), DataBridgeExceptions::ConnectionError);

  // Const on purpose for the member count below: operator[] on a non-const Json::Value inserts a
  // missing name, which would change the number of members.
  const Json::Value status = Status(*bridge);
  EXPECT_EQ(status["Total connection errors"].asUInt(), 2u);
  EXPECT_EQ(status["Total locked transaction errors"].asUInt(), 1u);
  EXPECT_EQ(status["Total transaction errors"].asUInt(), 1u);
  EXPECT_EQ(status["Total data fetch errors"].asUInt(), 1u);
  // 2 connection, 1 locked, 1 transaction and 1 data fetch error make 5.
  EXPECT_EQ(status["Total errors"].asUInt(), 5u);
  EXPECT_EQ(status.getMemberNames().size(), 10u);
  const auto inspected = kxtest::Inspect(kBridgeLog);
  ASSERT_EQ(inspected.size(), 10u);
  // The inspection is a list in fixed order, so adding or moving a status line changes this index
  // as well as the two counts of 10.
  EXPECT_EQ(inspected[4], (std::pair<std::string, std::string>("Total errors: ", "5")));
}

// Turns each category into one line so that a mismatch prints readably. Subcategories are listed
// by ID one level deep; the nested copies are checked separately in
// SubCategoryCopiesDependOnListOrder.
std::vector<std::string> Summary(const ApiDefinitions::Categories_t& cats) {
  std::vector<std::string> out;
  for (const ApiDefinitions::Category& c : cats) {
    std::string line = std::to_string(c.m_id) + " " + c.m_name + " " + c.m_owner + " parent " +
                       std::to_string(c.m_parentId) + " subs";
    for (const ApiDefinitions::Category& s : c.m_subCats) line += " " + std::to_string(s.m_id);
    out.push_back(line);
  }
  return out;
}

// Compares the API list with the full list. A root category made by the API has "API" as its
// owner, while one in another role carries that role's name, even if the API flag is set. Category
// 20 of the Super Administrator role appears in neither list.
TEST_F(DataBridgeTest, CategoryQueries) {
  auto bridge = Connected();
  ApiDefinitions::Categories_t api;
  EXPECT_EQ(bridge->GetApiCategories(api), 2u);
  EXPECT_EQ(Summary(api), (std::vector<std::string>{"1899 Custom A API parent 0 subs 1901",
                                                     "1901 Custom B API parent 1899 subs"}));
  ApiDefinitions::Categories_t all;
  EXPECT_EQ(bridge->GetAllCategories(all), 4u);
  EXPECT_EQ(Summary(all), (std::vector<std::string>{"10 Sport Valdermoor parent 0 subs",
                                                     "1899 Custom A API parent 0 subs 1901",
                                                     "1901 Custom B API parent 1899 subs",
                                                     "1950 Sales list Sales parent 0 subs"}));
  EXPECT_TRUE(all[3].m_isApiCategory);
  EXPECT_FALSE(all[0].m_isApiCategory);
  const Json::Value status = Status(*bridge);
  // Both totals stand side by side because each query updates its own: the 2 from
  // GetApiCategories() survives the later GetAllCategories() call.
  EXPECT_EQ(status["Total categories from last call"].asUInt(), 4u);
  EXPECT_EQ(status["Total API-managed categories from last call"].asUInt(), 2u);
}

// Pins how deep the subcategory copies go. m_subCats holds copies, not references, so a copy
// contains only those children that its original had at the moment of copying; callers that need
// the full tree must look each category up in the flat list.
TEST_F(DataBridgeTest, SubCategoryCopiesDependOnListOrder) {
  // 1901 stands after its parent 1899: copied before its own list was made.
  // 1910 stands before its parent 1912: copied with its child 1911.
  m_fx.Root().ChildCategory(1903, "Grandchild", 1901).AddedByApi(1903);
  m_fx.Root().Category(1910, "Kid").AddedByApi(1910).ChildCategory(1911, "Grandkid", 1910).AddedByApi(1911);
  m_fx.Root().Category(1912, "Parent").AddedByApi(1912);
  m_fx.CommitSeed();
  // Moving 1910 under 1912 in a later commit is the way to get a child that stands before its
  // parent in the list, since a category created with a parent comes after it.
  m_fx.Commit([](IView& v) {
    refcnt_ptr<MXE::ICategory> kid, parent;
    for (auto it = v.GetAllObjects<MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetExternalID() == 1910) kid = it.Current();
      if (it.Current()->GetExternalID() == 1912) parent = it.Current();
    }
    // Done after the loop, so that the objects are not changed while the iterator walks over them.
    kid->SetParent(parent.get());
  });
  auto bridge = Connected();
  ApiDefinitions::Categories_t api;
  bridge->GetApiCategories(api);
  // Points into api, which must not grow or be refilled while the map is in use.
  std::map<int, const ApiDefinitions::Category*> byId;
  for (const ApiDefinitions::Category& c : api) byId[c.m_id] = &c;
  // The seed's 1899 and 1901 plus 1903, 1910, 1911 and 1912.
  ASSERT_EQ(byId.size(), 6u);
  ASSERT_EQ(byId[1899]->m_subCats.size(), 1u);
  EXPECT_TRUE(byId[1899]->m_subCats[0].m_subCats.empty());
  EXPECT_EQ(byId[1901]->m_subCats.size(), 1u) << "its own list is complete";
  ASSERT_EQ(byId[1912]->m_subCats.size(), 1u);
  ASSERT_EQ(byId[1912]->m_subCats[0].m_subCats.size(), 1u);
  EXPECT_EQ(byId[1912]->m_subCats[0].m_subCats[0].m_id, 1911);
}

// Checks the two queries by category ID, including their output lists on failure and the errors
// they turn failures into.
TEST_F(DataBridgeTest, UrlAndAddressQueries) {
  auto bridge = Connected();
  // The leftover entry shows that the query replaces the list instead of appending to it. Order
  // and duplicates come back as they were seeded.
  ApiDefinitions::Urls_t urls{"left over"};
  EXPECT_EQ(bridge->GetURLs(1899, urls), 3u);
  EXPECT_EQ(urls, (ApiDefinitions::Urls_t{"a.example", "b.example", "a.example"}));
  ApiDefinitions::IPs_t ips;
  EXPECT_EQ(bridge->GetIPs(1901, ips), 2u);
  // A single address becomes a range whose two ends are equal, so callers handle just one form.
  EXPECT_EQ(ips, (ApiDefinitions::IPs_t{{"10.0.0.1", "10.0.0.1"}, {"10.0.0.5", "10.0.0.9"}}));

  try {
    bridge->GetURLs(42, urls);
    FAIL();
  } catch (const DataBridgeExceptions::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "DataBridge::GetURLs(): Category external ID 42 does not exist");
    EXPECT_EQ(e.code(), 400);
  }
  // The list still held three URLs from the first query. It is emptied before the lookup fails, so
  // a caller that swallows the error cannot go on with another category's URLs.
  EXPECT_TRUE(urls.empty());
  EXPECT_EQ(Status(*bridge)["Total data fetch errors"].asUInt(), 1u);

  // A library failure becomes the query's own error.
  m_fx.ThrowOnNext<InvalidOperation>("GetAllObjects");
  try {
    bridge->GetIPs(1901, ips);
    FAIL();
  } catch (const DataBridgeExceptions::DataFetchError& e) {
    EXPECT_STREQ(e.what(), "Failed to get IP address data");
  }
}

// Checks the data collected for building the custom database, where URLs are turned round: each
// one carries the IDs of the categories that name it. The debug dump is tested along with it,
// switched by the ini file in the temporary working directory.
TEST_F(DataBridgeTest, CustomDatabaseData) {
  kxtest::TempCwd dir;
  auto bridge = Connected();
  kxtest::ScopedSingleton<ApiIniParameters> slot{nullptr};
  // The run without the dump has to come first, as a log file left by the other run would make the
  // check for its absence fail.
  for (bool debug : {false, true}) {
    // ApiIniParameters is a singleton that keeps what it read. Dropping it makes the next itself()
    // read the file written just below; deleting a null pointer in the first round does nothing.
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    kxtest::WriteFile(dir.path() + "/ApiParameters.ini", debug ? "DebugDataOutput=yes\n" : "DebugDataOutput=no\n");
    ASSERT_EQ(ApiIniParameters::itself().GetDebugDataOutput(), debug);
    auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
    bridge->GetCustomDatabaseData(data);
    EXPECT_EQ(data->m_categories.size(), 2u);
    std::map<std::string, ApiDefinitions::CategoryIds_t> urls;
    for (const ApiDefinitions::BuildUrl& u : data->m_urls) urls[u.m_url] = u.m_catIds;
    // a.example lists 1899 twice because it was seeded twice there, and then 10. Repeated IDs are
    // kept, so consumers must cope with them.
    EXPECT_EQ(urls, (std::map<std::string, ApiDefinitions::CategoryIds_t>{
                        {"a.example", {1899, 1899, 10}},
                        {"b.example", {1899}},
                        {"ftp://c.example", {10}},
                        {"http://c.example", {10}},
                        {"https://c.example", {10}},
                        {"http://d.example", {10}},
                        {"https://d.example", {10}}}));
    // The status counts URLs as they were named: c.example, added without a
    // protocol, once; d.example's two protocols as two.
    EXPECT_EQ(Status(*bridge)["Total URLs from last call"].asUInt(), 5u);
    ASSERT_EQ(data->m_ips.size(), 2u);
    // Opening for reading does not create the file, so the stream is good only if the bridge wrote
    // the dump.
    std::ifstream log(dir.path() + "/DebugDataOutput.log");
    EXPECT_EQ(static_cast<bool>(log), debug);
  }
  std::ifstream in(dir.path() + "/DebugDataOutput.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Start timestamp: "), std::string::npos);
  // Seven matches the number of keys in the map above, which shows that no URL had a second entry
  // that the map would have hidden.
  EXPECT_NE(text.str().find("m_urls: 7\n"), std::string::npos);
  EXPECT_NE(text.str().find("10.0.0.5-10.0.0.9: 1901 \n"), std::string::npos);
  delete ApiIniParameters::Slot();
  ApiIniParameters::Slot() = nullptr;
}

// Credentials leave the bridge as stored, not as the password that was seeded. Comparing with ==
// therefore fails even for the right password; CheckPassword() is needed, with the candidate first
// and the stored form second.
TEST_F(DataBridgeTest, CredentialsInTheirStoredForm) {
  auto bridge = Connected();
  ApiDefinitions::Creds_t creds;
  ASSERT_EQ(bridge->GetApiCredentials(creds), 1u);
  EXPECT_EQ(creds[0].m_username, "api-user");
  EXPECT_FALSE(creds[0].m_password == kstr::MakePassword("s3cret!"));
  EXPECT_TRUE(MXE::IApiCredential::CheckPassword(kstr::MakePassword("s3cret!"), creds[0].m_password));
  EXPECT_FALSE(MXE::IApiCredential::CheckPassword(kstr::MakePassword("wrong"), creds[0].m_password));
}

// Checks the search for a free number between 1899 and 65534. IDs outside that range, such as 10,
// 70000 and -1, are ignored, and gaps are filled before the end is extended.
TEST(DataBridgeNumbering, LowestFreeCustomCategoryID) {
  EXPECT_EQ(MXE::LowestFreeCustomCategoryID({}), 1899);
  EXPECT_EQ(MXE::LowestFreeCustomCategoryID({10, 1899, 1901, 70000, -1}), 1900);
  EXPECT_EQ(MXE::LowestFreeCustomCategoryID({1899, 1900, 1901}), 1902);
  std::vector<std::int32_t> every;
  for (std::int32_t i = 1899; i <= 65534; ++i) every.push_back(i);
  // With every number in use the result is 0, which is not a usable ID, so callers have to test
  // for it.
  EXPECT_EQ(MXE::LowestFreeCustomCategoryID(every), 0);
  // Index 100 holds 1899 + 100 = 1999, the one gap that the search must now find.
  every.erase(every.begin() + 100);
  EXPECT_EQ(MXE::LowestFreeCustomCategoryID(every), 1999);
}

// An ID of 0 asks AddCategory() to choose. Both categories are added in one commit, so the second
// call must already count the first one's 1900 as taken, and it then steps over 1901.
TEST_F(DataBridgeTest, AddCategoryWithoutANumberTakesTheNextCustomOne) {
  std::vector<std::int32_t> got;
  m_fx.Commit([&](IView& v) {
    auto root = v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
    got.push_back(root->AddCategory(nullptr, kstr::LocString(kstr::LangID(), "n1"), 0)->GetExternalID());
    got.push_back(root->AddCategory(nullptr, kstr::LocString(kstr::LangID(), "n2"), 0)->GetExternalID());
  });
  EXPECT_EQ(got, (std::vector<std::int32_t>{1900, 1902}));  // 1899 and 1901 are taken
}

}  // namespace

namespace {

// The lines of the service's two callbacks, in order.
std::vector<std::string> CallbackRuns(const kxtest::LogCapture& cap) {
  std::vector<std::string> runs;
  for (const std::string& line : cap.Lines()) {
    if (line.find("ApiService::OnChangeApiCredentials") != std::string::npos) runs.push_back("credentials");
    if (line.find("ApiService::OnChangeApiData") != std::string::npos &&
        line.find("run transaction") == std::string::npos) {
      runs.push_back("data");
    }
  }
  return runs;
}

// Checks that registering twice still leaves one callback of each kind, and that credentials are
// handled before data, whether a lost connection or a change notification sets them off.
TEST_F(DataBridgeTest, RegisterCallbacksLeavesTwoCredentialsFirst) {
  auto bridge = Connected();
  ApiService service;
  bridge->RegisterCallbacks(&service);
  bridge->RegisterCallbacks(&service);  // adds none
  const std::shared_ptr<BrokerAgent>& agent = bridge->GetBrokerAgent();

  // A reconnection runs every registered callback once.
  {
    kxtest::LogCapture cap("", LV_DEBUG);
    agent->OnException(OutOfSyncException(OutOfSyncException::CommProblem, "lost"));
    EXPECT_EQ(CallbackRuns(cap), (std::vector<std::string>{"credentials", "data"}));
  }
  // One notification of every type: still one run each.
  {
    const std::uint32_t v = m_fx.Commit([](IView& view) {
      view.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
          nullptr, kstr::LocString(kstr::LangID(), "n"), 0)->SetAddedByAPI(true);
    });
    kxtest::LogCapture cap("", LV_DEBUG);
    std::vector<ChangeRecord> records;
    // One record for each type, all in the view just committed. Four records still lead to one run
    // of each callback, so runs are counted per notification and not per record.
    for (int type : {90, 89, 54, 91}) records.emplace_back(ChangeRecord::Edited, v, IPersistentObject::ID(type, 1));
    agent->OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(records)));
    EXPECT_EQ(CallbackRuns(cap), (std::vector<std::string>{"credentials", "data"}));
  }
  // The service was declared after the bridge and is destroyed before it, so a registration left
  // in place would outlive the object it points to.
  bridge->DeregisterCallbacks(&service);
  kxtest::LogCapture cap("", LV_DEBUG);
  agent->OnException(OutOfSyncException(OutOfSyncException::CommProblem, "lost"));
  EXPECT_TRUE(CallbackRuns(cap).empty());
}


// A retry of a journaled commit finds its own check-in by the records it
// made, never by a name or a text. One whose answer was lost counts as
// applied with the results it had: nothing doubled or misreported, and a
// category re-created since is left alone. One that never reached the broker
// is made again: a URL it adds a second time is kept twice, and another
// writer's category of its name refuses it.
TEST_F(DataBridgeTest, ARetryFindsItsOwnCheckInNotANameOrAText) {
  kxtest::TempCwd dir;
  auto journal = std::make_shared<TransactionJournal>(dir.path() + "/");
  journal->Open();
  auto bridge = std::make_unique<DataBridge>(false, false, 10);
  bridge->SetJournal(journal);
  bridge->Init();
  // Parses a request against the categories as they are now. Each attempt gets new commands,
  // because commands carry their results and a retry must not start with those of the first
  // attempt.
  auto make = [&](ApiDefinitions::eREQUEST_TYPES_t type, std::string body) {
    ApiDefinitions::Categories_t cats;
    bridge->GetApiCategories(cats);
    return JsonParser().ParseJsonRequest(type, body, cats);
  };
  // Error code and text together, so that equal results mean the client would be told the same
  // thing both times.
  auto results = [](const CommandBase::Commands_t& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(std::to_string(c->GetErrorCode()) + " " + c->GetResult());
    return out;
  };
  // Every API category with its URLs and addresses, as the bridge lists them.
  auto listing = [&] {
    ApiDefinitions::Categories_t cats;
    bridge->GetApiCategories(cats);
    std::multiset<std::string> out;
    for (const auto& c : cats) {
      std::string line = c.m_name + ":";
      ApiDefinitions::Urls_t urls;
      bridge->GetURLs(c.m_id, urls);
      std::sort(urls.begin(), urls.end());
      for (const auto& u : urls) line += " " + u;
      ApiDefinitions::IPs_t ips;
      bridge->GetIPs(c.m_id, ips);
      for (const auto& ip : ips) line += " " + ip.first + "-" + ip.second;
      out.insert(line);
    }
    return out;
  };
  // The other writer's category. Advancing the view by hand, under the lock shared with the
  // notification thread, makes it visible to the next query without waiting for a notification.
  auto addApiCategory = [&](const std::string& name) {
    m_fx.Commit([&](IView& v) {
      v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
          nullptr, kstr::LocString(kstr::LangID(), name), 0)->SetAddedByAPI(true);
    });
    kstr::Lock<kstr::Mutex> lock(bridge->GetBrokerAgent()->GetViewLock());
    bridge->GetBrokerAgent()->GetView()->Advance(IWorkspace::LatestView);
  };

  struct Case {
    const char* id;
    ApiDefinitions::eREQUEST_TYPES_t type;
    const char* body;
  };
  // The cases build on each other and must run in this order: c1 creates the category that c2
  // fills, c3 empties and c4 deletes.
  const Case lost[] = {
      {"c1", ApiDefinitions::ADD_CATEGORIES, R"({"Transaction ID": "c1", "Categories": [{"Category Name": "Kept"}]})"},
      {"c2", ApiDefinitions::ADD_URLS_IPS,
       R"({"Transaction ID": "c2", "Category Name": "Kept", "URLs": ["k.example"], "IPs": ["192.0.2.1"]})"},
      {"c3", ApiDefinitions::DELETE_URLS_IPS,
       R"({"Transaction ID": "c3", "Category Name": "Kept", "URLs": ["*"], "IPs": ["192.0.2.1"]})"},
      {"c4", ApiDefinitions::DELETE_CATEGORIES, R"({"Transaction ID": "c4", "Category Names": ["Kept"]})"},
  };
  for (const Case& c : lost) {
    SCOPED_TRACE(c.id);
    CommandBase::Commands_t first = make(c.type, c.body);
    // This commit lands. Calling again with the same ID is what a client does when it never saw
    // the answer.
    bridge->CommitTransaction(c.id, first);
    for (const auto& command : first) EXPECT_TRUE(command->WasSuccessful()) << command->GetResult();
    // The category deleted by the last one is made anew by another writer.
    if (std::string(c.id) == "c4") addApiCategory("Kept");
    // Taken after the first attempt and any re-creation, so any effect of the repeated commit
    // shows as a difference.
    const auto before = listing();
    // Opened after the first commit, so the warning found below can come only from the retry.
    kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
    CommandBase::Commands_t again = make(c.type, c.body);
    bridge->CommitTransaction(c.id, again);
    EXPECT_EQ(results(again), results(first));
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction " + std::string(c.id) +
                                                 " from an earlier attempt (view "));
    // The journal's replay finds it too, without its requests.
    CommandBase::Commands_t recorded;
    ASSERT_TRUE(bridge->FindCheckin(c.id, recorded));
    EXPECT_EQ(results(recorded), results(first));
    // Removing the journal's record takes away the only link to the earlier check-in: the change
    // is still in the broker, but FindCheckin() can no longer recognise it.
    journal->RemoveCommit(c.id);
    EXPECT_FALSE(bridge->FindCheckin(c.id, recorded));
  }

  // Check-ins the broker refused: made again.
  CommandBase::Commands_t once = make(ApiDefinitions::ADD_URLS_IPS,
                                      R"({"Transaction ID": "u0", "Category Name": "Custom A", "URLs": ["twice.example"]})");
  bridge->CommitTransaction("u0", once);
  const std::string twice = R"({"Transaction ID": "u1", "Category Name": "Custom A", "URLs": ["twice.example"]})";
  CommandBase::Commands_t cut = make(ApiDefinitions::ADD_URLS_IPS, twice);
  // The check-in fails after the journal has recorded what it was going to do. That record alone
  // is not proof, so FindCheckin() below must still answer false.
  m_fx.Faulty().FailNext("Checkin", kxtest::FaultInjectingDatastore::ServerException::InternalError, "lost");
  EXPECT_THROW(bridge->CommitTransaction("u1", cut), DataBridgeExceptions::DataFetchError);
  CommandBase::Commands_t recorded;
  EXPECT_FALSE(bridge->FindCheckin("u1", recorded));
  CommandBase::Commands_t retried = make(ApiDefinitions::ADD_URLS_IPS, twice);
  bridge->CommitTransaction("u1", retried);
  ApiDefinitions::Urls_t urls;
  bridge->GetURLs(1899, urls);
  // One from u0 and one from the retry of u1. A single entry would mean the retry took u0's
  // identical URL for its own work; three would mean the refused attempt had landed as well.
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://twice.example"), 2);

  const std::string twin = R"({"Transaction ID": "n1", "Categories": [{"Category Name": "Twin"}]})";
  CommandBase::Commands_t refused = make(ApiDefinitions::ADD_CATEGORIES, twin);
  m_fx.Faulty().FailNext("Checkin", kxtest::FaultInjectingDatastore::ServerException::InternalError, "lost");
  EXPECT_THROW(bridge->CommitTransaction("n1", refused), DataBridgeExceptions::DataFetchError);
  addApiCategory("Twin");
  CommandBase::Commands_t taken = make(ApiDefinitions::ADD_CATEGORIES, twin);
  // The name now belongs to another writer. Success here would report that writer's category as
  // the result of this request, so the retry is refused, and the list below must hold one Twin.
  EXPECT_THROW(bridge->CommitTransaction("n1", taken), DataBridgeExceptions::RequestRefused);
  const auto names = listing();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& l) { return l.rfind("Twin:", 0) == 0; }), 1);
}

// A commit that only edits existing objects and never reached the broker
// makes the same records as another writer's edit of those objects: the
// retry compares what its view stores with what the check-in recorded, and
// makes the commit again when it is another writer's. Its own view is
// still found when another writer edits the objects later; a record written
// before digests were kept is matched on its records alone, as it was.
TEST_F(DataBridgeTest, ARetryTellsAnotherWritersEditOfTheSameObjectsFromItsOwn) {
  kxtest::TempCwd dir;
  auto journal = std::make_shared<TransactionJournal>(dir.path() + "/");
  journal->Open();
  auto bridge = std::make_unique<DataBridge>(false, false, 10);
  bridge->SetJournal(journal);
  bridge->Init();
  auto addUrl = [&](const std::string& id, const std::string& url) {
    ApiDefinitions::Categories_t cats;
    bridge->GetApiCategories(cats);
    std::string body = R"({"Transaction ID": ")" + id + R"(", "Category Name": "Custom A", "URLs": [")" + url + R"("]})";
    return JsonParser().ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, cats);
  };
  // Adds the URL to the existing list object of 1899 instead of creating one. That is what makes
  // this edit leave the same change record as a commit by addUrl().
  auto anotherWriterAdds = [&](const std::string& url) {
    m_fx.Commit([&](IView& v) {
      auto root = v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole();
      for (auto it = root->GetCustomizedUrls()->GetIterator(); !it.AtEnd(); it.Next()) {
        if (it.Current()->GetCategory()->GetExternalID() == 1899) it.Current()->AddString(url);
      }
    });
    kstr::Lock<kstr::Mutex> lock(bridge->GetBrokerAgent()->GetViewLock());
    bridge->GetBrokerAgent()->GetView()->Advance(IWorkspace::LatestView);
  };
  auto urls = [&] {
    ApiDefinitions::Urls_t out;
    bridge->GetURLs(1899, out);
    return out;
  };
  auto count = [](const ApiDefinitions::Urls_t& list, const std::string& url) {
    return std::count(list.begin(), list.end(), url);
  };

  // Cut off at its check-in; the other writer's edit makes the same record.
  CommandBase::Commands_t cut = addUrl("e1", "mine.example");
  m_fx.Faulty().FailNext("Checkin", kxtest::FaultInjectingDatastore::ServerException::InternalError, "lost");
  EXPECT_THROW(bridge->CommitTransaction("e1", cut), DataBridgeExceptions::DataFetchError);
  TransactionJournal::Checkin recorded;
  ASSERT_TRUE(journal->ReadCheckin("e1", recorded));
  ASSERT_EQ(recorded.changes.size(), 1u);
  // The case rests on this being a plain edit: a created object would be told apart by its record,
  // without any digest.
  EXPECT_EQ(recorded.changes[0].op, static_cast<std::uint32_t>(ChangeRecord::Edited));
  ASSERT_EQ(recorded.digests.size(), 1u);
  // Taken just before the other writer commits, so ChangesAfter() returns that commit's records
  // and nothing older.
  const std::uint32_t before = Library::LastChangeID(bridge->GetBrokerAgent()->GetWorkspace());
  anotherWriterAdds("http://theirs.example");
  std::vector<TransactionJournal::Checkin::Change> theirs;
  for (const ChangeRecord& r : Library::ChangesAfter(bridge->GetBrokerAgent()->GetWorkspace(), before)) {
    theirs.push_back(DataBridge::RecordedChange(r));
  }
  ASSERT_EQ(theirs, recorded.changes) << "the other writer's view has the same records";
  {
    kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
    CommandBase::Commands_t retried = addUrl("e1", "mine.example");
    bridge->CommitTransaction("e1", retried);
    for (const auto& command : retried) EXPECT_TRUE(command->WasSuccessful()) << command->GetResult();
    EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "has the records of transaction e1's check-in but not what it wrote"));
    EXPECT_FALSE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction e1"));
  }
  // Both URLs once: the retry was really made, and it was added to the other writer's edit without
  // replacing it.
  EXPECT_EQ(count(urls(), "http://mine.example"), 1);
  EXPECT_EQ(count(urls(), "http://theirs.example"), 1);

  // Landed, then edited by the other writer: its own view is found.
  CommandBase::Commands_t landed = addUrl("e2", "landed.example");
  bridge->CommitTransaction("e2", landed);
  // Changes the same object after e2 landed. The latest content no longer matches e2's digest, so
  // the retry has to compare with the view in which its check-in was made.
  anotherWriterAdds("http://later.example");
  {
    kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
    CommandBase::Commands_t again = addUrl("e2", "landed.example");
    bridge->CommitTransaction("e2", again);
    EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction e2 from an earlier attempt (view "));
  }
  EXPECT_EQ(count(urls(), "http://landed.example"), 1);
  // Takes e2's record out of the journal before the next case.
  journal->RemoveCommit("e2");

  // A record without digests, as written before they were kept.
  CommandBase::Commands_t old = addUrl("e3", "old.example");
  m_fx.Faulty().FailNext("Checkin", kxtest::FaultInjectingDatastore::ServerException::InternalError, "lost");
  EXPECT_THROW(bridge->CommitTransaction("e3", old), DataBridgeExceptions::DataFetchError);
  ASSERT_TRUE(journal->ReadCheckin("e3", recorded));
  // Rewrites the record without digests, keeping its changes, so that only the records are left to
  // compare.
  recorded.digests.clear();
  journal->WriteCheckin("e3", recorded);
  anotherWriterAdds("http://other.example");
  {
    kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
    CommandBase::Commands_t again = addUrl("e3", "old.example");
    bridge->CommitTransaction("e3", again);
    EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction e3 from an earlier attempt (view "));
  }
  // The other writer's edit has the same record, and without a digest it is taken for e3's own
  // check-in. The retry counts as applied, so its URL is not added.
  EXPECT_EQ(count(urls(), "http://old.example"), 0);
}

// A check-in record cut short from outside (here after its first line,
// which read as a check-in of no changes) is damaged: the retry makes the
// commit rather than count it as applied.
TEST_F(DataBridgeTest, ARetryWhoseCheckinRecordIsCutShortMakesTheCommit) {
  kxtest::TempCwd dir;
  auto journal = std::make_shared<TransactionJournal>(dir.path() + "/");
  journal->Open();
  auto bridge = std::make_unique<DataBridge>(false, false, 10);
  bridge->SetJournal(journal);
  bridge->Init();
  auto addUrl = [&] {
    ApiDefinitions::Categories_t cats;
    bridge->GetApiCategories(cats);
    std::string body = R"({"Transaction ID": "k1", "Category Name": "Custom A", "URLs": ["cut.example"]})";
    return JsonParser().ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, cats);
  };
  CommandBase::Commands_t cut = addUrl();
  m_fx.Faulty().FailNext("Checkin", kxtest::FaultInjectingDatastore::ServerException::InternalError, "lost");
  EXPECT_THROW(bridge->CommitTransaction("k1", cut), DataBridgeExceptions::DataFetchError);
  const std::string record = dir.path() + "/RuleDesk.checkin.k1";
  std::string text;
  {
    std::ifstream in(record);
    ASSERT_TRUE(std::getline(in, text));
  }
  // getline() dropped the line break, so it is put back: the file ends cleanly after its first
  // line and only the content after it is lost.
  kxtest::WriteFile(record, text + "\n");
  kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
  CommandBase::Commands_t retried = addUrl();
  bridge->CommitTransaction("k1", retried);
  for (const auto& command : retried) EXPECT_TRUE(command->WasSuccessful()) << command->GetResult();
  // Had the shortened record been read as a check-in without changes, this warning would appear
  // and the URL below would be missing.
  EXPECT_FALSE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction k1"));
  ApiDefinitions::Urls_t urls;
  bridge->GetURLs(1899, urls);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://cut.example"), 1);
  // access() returns 0 when the file exists: the damaged record is kept under another name instead
  // of being deleted.
  EXPECT_EQ(::access((dir.path() + "/RuleDesk.damaged.checkin.k1").c_str(), F_OK), 0);
}

// The broker drops views nobody read for a while: a retry whose view is
// gone is decided by its records, as before digests were kept, rather than
// waiting (and holding every later commit) for a view that never returns.
TEST_F(DataBridgeTest, ARetryWhoseViewTheBrokerDroppedIsDecidedByItsRecords) {
  // Declared before the bridge and the journal, so it is still in force when they are destroyed.
  kxtest::FakeClock clock(1000000);
  kxtest::TempCwd dir;
  auto journal = std::make_shared<TransactionJournal>(dir.path() + "/");
  journal->Open();
  auto bridge = std::make_unique<DataBridge>(false, false, 10);
  bridge->SetJournal(journal);
  bridge->Init();
  auto addUrl = [&](const std::string& id) {
    ApiDefinitions::Categories_t cats;
    bridge->GetApiCategories(cats);
    std::string body = R"({"Transaction ID": ")" + id + R"(", "Category Name": "Custom A", "URLs": ["kept.example"]})";
    return JsonParser().ParseJsonRequest(ApiDefinitions::ADD_URLS_IPS, body, cats);
  };
  CommandBase::Commands_t landed = addUrl("d1");
  bridge->CommitTransaction("d1", landed);
  // A later commit, so that the view holding d1's check-in is no longer the latest one when the
  // cleanup runs.
  m_fx.Commit([&](IView& v) {
    v.GetGlobalContext().GetExtension<MXE::IWebFiltering>()->GetRootRole()->AddCategory(
        nullptr, kstr::LocString(kstr::LangID(), "Later"), 0);
  });
  clock.Advance(KxTimePeriod(0, 0, 5, 0));
  // Five minutes have passed, which is over the one-minute limit in the middle but well within the
  // other two, so d1's view is dropped.
  m_fx.Store().CleanupStaleData(KxTimePeriod(1, 0, 0, 0), KxTimePeriod(0, 0, 1, 0), KxTimePeriod(1, 0, 0, 0));

  kxtest::LogCapture cap(kBridgeLog, kstr::diag::LV_WARN);
  CommandBase::Commands_t again = addUrl("d1");
  bridge->CommitTransaction("d1", again);
  // This warning proves that the test reached the fallback. Without it, the next check could also
  // pass through an ordinary digest match.
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "cannot be read any more")) << "the view was dropped";
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "The broker has transaction d1 from an earlier attempt (view "));
  ApiDefinitions::Urls_t urls;
  bridge->GetURLs(1899, urls);
  // Still one: the match on records alone counted the retry as applied, so the URL was not added
  // again.
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://kept.example"), 1);
}

}  // namespace
