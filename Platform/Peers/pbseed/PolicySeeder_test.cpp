/*
 * Takes PolicySeeder through its whole sequence: parse the document, add its users to the store,
 * log on as the document's logon user, seed, and read the result back as another user. One model
 * and one checker, ExpectModel, serve both the in-process test and the test that runs the pbseed
 * program on an SQLite file, so both routes must give the same contents in the same order. Further
 * tests cover API-added categories with their custom URLs and addresses, and the error text for
 * malformed documents.
 */
#include "PolicySeeder.h"
#include "ClearPassword.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "BrokerFixture.h"
#include "IKeyword.h"
#include "IRoleRecategorized.h"
#include "IWebFiltering.h"
#include "Library.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// Gambling (2) is listed before its parent Adult (1), so a parent may be defined later in the
// array than its child. Number 1 occurs again under Super Administrator, so a category number is
// unique only within a role. Delegated refers to category 2 without defining it, which makes the
// seeder look further up, in the root role.
const char* kModel = R"({
  "users": [{"name": "seeder", "password": "seed-pw"}, {"name": "reader", "password": "read-pw"}],
  "logon": "seeder",
  "webFiltering": {
    "name": "Web Filtering",
    "settings": [
      {"name": "QRMServer/Global/Policy/Timeout", "value": 300},
      {"name": "QRMServer/Global/Keywords/SearchUrl", "value": true},
      {"name": "QRMServer/Global/Sanctioned", "value": ["a.example", "b.example"]}
    ],
    "apiCredentials": [{"user": "api", "password": "api-pw"}],
    "rootRole": {
      "name": "Root",
      "categories": [
        {"number": 2, "name": "Gambling", "parent": 1, "hierarchy": 2},
        {"number": 1, "name": "Adult", "description": "Adult content", "reputation": 40}
      ],
      "riskClasses": [{"number": 1, "name": "Security Risk"}],
      "categorySetTemplate": {"name": "Template"},
      "categorySets": [{"name": "Default", "mode": 1}, {"name": "Strict", "mode": 4}],
      "subRoles": [
        {"name": "Super Administrator", "precedence": 1,
         "categories": [{"number": 1, "name": "Adult"}]},
        {"name": "Delegated", "precedence": 2,
         "recategorizedUrls": [{"category": 2, "urls": ["http://bet.example/"], "regexes": ["poker"]}],
         "keywords": [{"category": 2, "keywords": ["casino"], "regexes": ["pok.r", "bet"]}]}
      ]
    }
  }
})";

// Keeps the collection's own order, so comparing the result with a list checks the order as well
// as the names.
template <class T>
std::vector<std::string> Names(const CollectionPtr<T>& c) {
  std::vector<std::string> out;
  for (auto it = c->GetIterator(); !it.AtEnd(); it.Next()) out.push_back(it.Current()->GetName());
  return out;
}

// Checks a view against kModel. Many checks take the first element or step on with Next, so
// reordering the model's arrays means changing them too. An ASSERT that fails in here returns from
// this helper only; the calling test carries on.
void ExpectModel(const IViewPtr& view) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"Root", "Super Administrator", "Delegated"}), Names(view->GetAllObjects<IRole>()));
  // Document order, not number order: Gambling is 2 and the first Adult is 1. The second Adult
  // belongs to Super Administrator.
  EXPECT_EQ((V{"Gambling", "Adult", "Adult"}), Names(view->GetAllObjects<ICategory>()));
  refcnt_ptr<IWebFiltering> wf = view->GetGlobalContext().GetExtension<IWebFiltering>();
  refcnt_ptr<IRole> root = wf->GetRootRole();
  EXPECT_EQ((V{"Super Administrator", "Delegated"}), Names(root->GetSubRoles()));
  auto cats = root->GetCategories()->GetIterator();
  refcnt_ptr<ICategory> gambling = cats.Current();
  EXPECT_EQ(2, gambling->GetExternalID());
  // Proves that the forward reference to the parent was resolved.
  EXPECT_EQ("Adult", gambling->GetParent()->GetName());
  EXPECT_EQ(40, gambling->GetParent()->GetReputation());
  EXPECT_EQ("Adult content", gambling->GetParent()->GetDescription());
  EXPECT_EQ((V{"Security Risk"}), Names(root->GetRiskClasses()));
  EXPECT_EQ("Template", root->GetCategorySetTemplate()->GetName());
  auto sets = root->GetCategorySets()->GetIterator();
  EXPECT_EQ(ICategorySet::Default, sets.Current()->GetMode());
  auto settings = wf->GetSettings()->GetSettings()->GetIterator();
  EXPECT_EQ(300u, settings.Current()->GetValue().GetUnit());
  // Skips the boolean SearchUrl setting to reach the third one, whose JSON array is held as a text
  // list.
  settings.Next();
  settings.Next();
  EXPECT_EQ(2u, settings.Current()->GetValue().GetTextList().size());
  auto delegated = root->GetSubRoles()->GetIterator();
  // Delegated is the second sub-role, after Super Administrator.
  delegated.Next();
  auto recat = GetRecategorizedUrls(*delegated.Current())->GetIterator();
  ASSERT_FALSE(recat.AtEnd());
  EXPECT_EQ(2, recat.Current()->GetCategory()->GetExternalID());
  EXPECT_EQ(1u, recat.Current()->GetUrlCount());
  EXPECT_EQ("http://bet.example/", recat.Current()->GetUrl(0));
  EXPECT_EQ("poker", recat.Current()->GetRegex(0));
  auto keywords = GetKeywords(*delegated.Current())->GetIterator();
  ASSERT_FALSE(keywords.AtEnd());
  EXPECT_EQ(2, keywords.Current()->GetCategory()->GetExternalID());
  EXPECT_EQ(1u, keywords.Current()->GetKeywordCount());
  EXPECT_EQ("casino", keywords.Current()->GetKeyword(0));
  EXPECT_EQ(2u, keywords.Current()->GetRegexCount());
  EXPECT_EQ("bet", keywords.Current()->GetRegex(1));
  auto creds = view->GetAllObjects<IApiCredential>()->GetIterator();
  // The password is tested by asking the credential to check it; it is not read back.
  EXPECT_TRUE(creds.Current()->CheckPassword(kstr::MakePassword("api-pw")));
}

TEST(PolicySeeder, LoadsModelThatReadersSeeInStableOrder) {
  kxtest::BrokerFixture broker;
  Json::Value doc = kxpeers::PolicySeeder::Parse(kModel);
  // The users must be in the store before the logon below, which uses one of them.
  kxpeers::PolicySeeder::AddUsers(broker.Store(), doc);
  IWorkspacePtr seeder = broker.NewWorkspace(kxpeers::PolicySeeder::LogonUser(doc),
                                             kstr::MakePassword(kxpeers::PolicySeeder::LogonPassword(doc)));
  IViewPtr seedView = seeder->CreateView();
  kxpeers::PolicySeeder::Seed(*seedView, doc);
  // Another user in another workspace reads the model, so this sees only what Seed has committed.
  IViewPtr view = broker.NewWorkspace("reader", kstr::MakePassword("read-pw"))->CreateView();
  ExpectModel(view);
  // Seeding twice is refused rather than doubling the model.
  EXPECT_THROW(kxpeers::PolicySeeder::Seed(*seedView, doc), IllegalOperation);
}

TEST(PolicySeeder, ApiCategoriesAndTheirCustomTexts) {
  kxtest::BrokerFixture broker;
  IViewPtr seedView = broker.NewWorkspace()->CreateView();
  kxpeers::PolicySeeder::Seed(*seedView, kxpeers::PolicySeeder::Parse(R"({"webFiltering": {"name": "w",
    "rootRole": {"name": "r",
      "categories": [{"number": 10, "name": "Sport"}, {"number": 1899, "name": "Mine", "addedByApi": true}],
      "customUrls": [{"category": 1899, "urls": ["b.example", "a.example", "b.example"]}],
      "customIps": [{"category": 1899, "ips": ["10.0.0.1", "10.0.0.5-10.0.0.9"]}]}}})"));
  seedView->Checkin();
  IViewPtr view = broker.NewWorkspace()->CreateView();
  refcnt_ptr<IRole> root = view->GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole();
  std::vector<bool> api;
  refcnt_ptr<ICategory> mine;
  for (auto it = root->GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
    api.push_back(it.Current()->IsAddedByAPI());
    if (it.Current()->GetExternalID() == 1899) mine = it.Current();
  }
  // Sport leaves out addedByApi and so reads as false; only category 1899 sets it.
  EXPECT_EQ(api, (std::vector<bool>{false, true}));
  ASSERT_TRUE(mine);
  // The list is kept as written: neither sorted nor freed of the repeated b.example.
  EXPECT_EQ(root->GetCustomizedUrlsByCategory(*mine), (std::deque<std::string>{"b.example", "a.example", "b.example"}));
  // An address range stays one string and is not expanded.
  EXPECT_EQ(root->GetCustomizedIpsByCategory(*mine), (std::deque<std::string>{"10.0.0.1", "10.0.0.5-10.0.0.9"}));
}

TEST(PolicySeeder, BadDocumentsNameThePlace) {
  kxtest::BrokerFixture broker;
  // The cases cover, among others, a root that is valid JSON but no object, a category without its
  // number, references to undefined categories, a number where a boolean is wanted, and a list
  // setting that mixes a number with text. Each is paired with a fragment that the error text must
  // contain.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "document"},
      {R"({"webFiltering": 3})", "webFiltering"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "categories": [{"name": "x"}]}}})",
       "categories[0]"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "categories": [{"number": 3, "name": "x", "parent": 9}]}}})",
       "unknown parent"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "recategorizedUrls": [{"category": 7}]}}})",
       "unknown category 7"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "customIps": [{"category": 7}]}}})",
       "customIps[0]"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "categories": [{"number": 3, "name": "x", "addedByApi": 1}]}}})",
       "addedByApi"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "keywords": [{"category": 7}]}}})",
       "keywords[0]"},
      {R"({"webFiltering": {"name": "w", "settings": [{"name": "s", "value": [1, "a"]}], "rootRole": {"name": "r"}}})",
       "settings[0]"},
  };
  for (const auto& [text, where] : cases) {
    IViewPtr view = broker.NewWorkspace()->CreateView();
    try {
      // Parse and Seed both run inside the try, so it makes no difference which of them rejects
      // the document.
      kxpeers::PolicySeeder::Seed(*view, kxpeers::PolicySeeder::Parse(text));
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      // Looks for a substring, so the rest of the message may change freely. An exception of
      // another type is not caught here and fails the test.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(where)) << e.what();
    }
  }
}

TEST(PolicySeeder, ProgramSeedsADatabaseFile) {
  char dir[] = "/tmp/pbseedXXXXXX";
  // mkdtemp writes the generated name over the X characters in place, so dir has to be a writable
  // array and not a pointer to a literal.
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string db = std::string(dir) + "/policy.db", json = std::string(dir) + "/model.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(json) << kModel;
  std::string cmd = std::string(PBSEED_PATH) + " " + db + " " + json + " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  EXPECT_NE(0, std::system(cmd.c_str()));  // second load refused
  {
    // Opens the file that the program has just written, now in this process. The inner scope drops
    // the store before the directory is removed.
    auto store = PolicyDB::SqlDatastore::OpenSqlite(db);
    const ReqDescriptor models[] = {{"OMMXE", 11, 11}};
    Library::Init(models, models + 1, true);
    Library::RegisterDatastore("seeded", 1, store);
    // The user "reader" exists only because the program added the document's users, so this logon
    // checks that step as well.
    IWorkspacePtr ws = Library::CreateWorkspace("seeded", 1, Identity("reader"), kstr::MakePassword("read-pw"), kstr::LangID());
    ExpectModel(ws->CreateView());
    // The workspace is let go before the datastore under it is unregistered, the same order that
    // main.cpp keeps.
    ws.reset();
    Library::UnregisterDatastore("seeded", 1);
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
