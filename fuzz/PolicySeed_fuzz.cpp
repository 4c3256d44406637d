// pbseed's JSON policy model, loaded as the program loads it: parsed, its
// users added to a fresh in-memory store, the logon user's workspace opened
// and the model seeded into an empty view. pbseed reports any std::exception
// and exits 1, so only crashes, sanitizer reports and hangs are findings.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <sqlite3.h>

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

// SQLite (built without lookaside) allocates each parsed statement's nodes
// one by one; each input opens a fresh in-memory store and parses its whole
// schema, and through the sanitizer's allocator (fill, quarantine, fresh
// pages) those allocations were most of an input. SQLite is not
// instrumented, so they go straight to the C library's heap; each block
// keeps its size in front for xSize.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
constexpr std::size_t kHeader = 16;  // keeps the block's alignment

void* LibcMalloc(int n) {
  auto* p = static_cast<unsigned char*>(__libc_malloc(kHeader + static_cast<std::size_t>(n)));
  if (p == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(p) = static_cast<std::size_t>(n);
  return p + kHeader;
}
void LibcFree(void* p) {
  if (p != nullptr) __libc_free(static_cast<unsigned char*>(p) - kHeader);
}
void* LibcRealloc(void* p, int n) {
  auto* q = static_cast<unsigned char*>(
      __libc_realloc(static_cast<unsigned char*>(p) - kHeader, kHeader + static_cast<std::size_t>(n)));
  if (q == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(q) = static_cast<std::size_t>(n);
  return q + kHeader;
}
int LibcSize(void* p) {
  return p == nullptr ? 0 : static_cast<int>(*reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(p) - kHeader));
}
int LibcRoundup(int n) { return (n + 7) & ~7; }
int LibcInit(void*) { return SQLITE_OK; }
void LibcShutdown(void*) {}
const sqlite3_mem_methods kLibcMethods = {LibcMalloc, LibcFree, LibcRealloc, LibcSize,
                                          LibcRoundup, LibcInit, LibcShutdown, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = [] {
    // Before SQLite is initialised (it refuses later; only slower then).
    sqlite3_config(SQLITE_CONFIG_MALLOC, &kLibcMethods);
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
