/*
 * Seeds a JSON model through PolicySeeder into a fixture broker, then reads it back through a view
 * of a second workspace, so the checks see what the store holds and not the seeding view's own
 * objects. The first test covers the members that hang off a role: networks, directory objects,
 * file extension sets and risk class links. The second feeds in documents with dangling references
 * and checks that the error text points at the failing element.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "BrokerFixture.h"
#include "ICatToRC.h"
#include "IClient.h"
#include "IFileType.h"
#include "IWebFiltering.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

// The three Sales networks cover three forms of managingRole: left out, a role's name, and an
// explicit null. The first test steps through them by position, so their order matters.
const char* kMembersModel = R"({
  "webFiltering": {"name": "wf", "rootRole": {
    "name": "Root",
    "categories": [{"number": 10, "name": "Hacking"}],
    "riskClasses": [{"number": 4, "name": "Security Risk"}],
    "fileTypes": [{"number": 30, "name": "Executables"}],
    "fileExtensionSets": [{"fileType": 30, "extensions": [".EXE", "NULL"]}],
    "riskClassLinks": [{"category": 10, "riskClass": 4}],
    "subRoles": [
      {"name": "Super Administrator", "precedence": 1,
       "riskClassLinks": [{"category": 10, "riskClass": 4, "set": false}]},
      {"name": "Sales", "precedence": 5,
       "networks": [{"first": "10.0.0.1", "last": "10.0.0.9", "quotaTime": 30},
                    {"first": "10.1.0.1", "managingRole": "Super Administrator", "forPolicy": false},
                    {"first": "10.2.0.1", "managingRole": null}],
       "directoryObjects": [{"account": 7, "path": "WinNT://corp/odd", "quotaTime": 0}],
       "fileExtensionSets": [{"fileType": 30, "extensions": ["com"]}]}
    ]}}
})";

// Scans all roles of the view and returns the first match, or an empty pointer when there is none.
// Callers dereference the result at once, so the name must occur in the model.
refcnt_ptr<IRole> Named(const IView& view, const std::string& name) {
  for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return refcnt_ptr<IRole>();
}

TEST(PolicySeederMembers, SeedsClientsFileTypesAndRiskClassLinks) {
  kxtest::BrokerFixture broker;
  kxpeers::PolicySeeder::Seed(*broker.NewWorkspace()->CreateView(), kxpeers::PolicySeeder::Parse(kMembersModel));
  IViewPtr view = broker.NewWorkspace()->CreateView();
  refcnt_ptr<IRole> sales = Named(*view, "Sales");
  auto nets = sales->GetNetworks()->GetIterator();
  EXPECT_EQ("10.0.0.9", nets.Current()->GetRange().GetLast());
  // With managingRole left out, the role that owns the network manages it.
  EXPECT_EQ(sales.get(), nets.Current()->GetManagingRole().get());
  ASSERT_TRUE(nets.Current()->GetClientRule());
  EXPECT_EQ(30, nets.Current()->GetClientRule()->GetQuotaTime());
  nets.Next();
  // This network has no quotaTime, so it gets no client rule at all.
  EXPECT_FALSE(nets.Current()->GetClientRule());
  EXPECT_EQ("10.1.0.1", nets.Current()->GetRange().GetLast()) << "last defaults to first";
  EXPECT_EQ("Super Administrator", nets.Current()->GetManagingRole()->GetName());
  EXPECT_FALSE(nets.Current()->IsForPolicy());
  nets.Next();
  // An explicit null means no managing role, unlike a missing key.
  EXPECT_FALSE(nets.Current()->GetManagingRole());
  EXPECT_EQ(7u, static_cast<std::uint32_t>(sales->GetDirectoryObjects()->GetIterator().Current()->GetAccount()));
  // A quotaTime of 0 still creates a rule: the key's presence decides, not its value.
  EXPECT_EQ(0, sales->GetDirectoryObjects()->GetIterator().Current()->GetClientRule()->GetQuotaTime());
  EXPECT_EQ(30, sales->GetFileExtensionSets()->GetIterator().Current()->GetFileType()->GetExternalID());
  refcnt_ptr<IWebFiltering> wf = view->GetGlobalContext().GetExtension<IWebFiltering>();
  EXPECT_EQ(1u, wf->GetEffectiveCatToRCs(*Named(*view, "Root"))->GetCount());
  // The sub-role's "set": false cancels the link from category 10 to risk class 4 that Root
  // defines, so the count drops from 1 to 0.
  EXPECT_EQ(0u, wf->GetEffectiveCatToRCs(*Named(*view, "Super Administrator"))->GetCount());
}

TEST(PolicySeederMembers, BadMembersNameThePlace) {
  kxtest::BrokerFixture broker;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "networks": [{"first": "1.1.1.1", "managingRole": "x"}]}}})",
       "networks[0]: no role \"x\""},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "fileExtensionSets": [{"fileType": 3}]}}})",
       "fileExtensionSets[0]: no file type 3"},
      {R"({"webFiltering": {"name": "w", "rootRole": {"name": "r", "riskClassLinks": [{"category": 1, "riskClass": 2}]}}})",
       "riskClassLinks[0]"},
  };
  for (const auto& [text, where] : cases) {
    // The cases share one broker, so a failed Seed must leave no model behind that would block the
    // next case.
    IViewPtr view = broker.NewWorkspace()->CreateView();
    try {
      kxpeers::PolicySeeder::Seed(*view, kxpeers::PolicySeeder::Parse(text));
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(where)) << e.what();
    }
  }
}

}  // namespace
