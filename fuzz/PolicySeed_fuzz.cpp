// pbseed's JSON policy model, loaded as the program loads it: parsed, its
// users added to a fresh in-memory store, the logon user's workspace opened
// and the model seeded into an empty view. pbseed reports any std::exception
// and exits 1, so only crashes, sanitizer reports and hangs are findings.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ClearPassword.h"
#include "FuzzSupport.h"
#include "Library.h"
#include "PolicySeeder.h"

using namespace kstr::PolicyBroker;

namespace {

// Each user costs a password hash by design; a few are enough to reach
// every path without turning a long list into a time-out.
constexpr Json::ArrayIndex kMaxUsers = 4;

void Load(const Json::Value& doc) {
  const std::string user = kxpeers::PolicySeeder::LogonUser(doc);
  const std::string password = kxpeers::PolicySeeder::LogonPassword(doc);
  auto store = PolicyDB::SqlDatastore::OpenSqlite(":memory:");
  // One round per password hash: the hash's cost is not what is fuzzed, and
  // at the default it made every input with a user take milliseconds.
  store->SetHashIterations(1);
  kxpeers::PolicySeeder::AddUsers(*store, doc);
  Library::RegisterDatastore("kxfuzz", 0, store);
  try {
    IWorkspacePtr ws =
        Library::CreateWorkspace("kxfuzz", 0, Identity(user), kstr::MakePassword(password), kstr::LangID());
    IViewPtr view = ws->CreateView(IWorkspace::LatestView);
    kxpeers::PolicySeeder::Seed(*view, doc);
  } catch (...) {
    Library::UnregisterDatastore("kxfuzz", 0);
    throw;
  }
  Library::UnregisterDatastore("kxfuzz", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = [] {
    const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
    Library::Init(models, models + 3, true);
    return true;
  }();
  (void)initialised;
  try {
    Json::Value doc = kxpeers::PolicySeeder::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (doc.isObject() && doc.get("users", Json::Value()).size() > kMaxUsers) return 0;
    Load(doc);
  } catch (const std::exception&) {
  }
  return 0;
}
