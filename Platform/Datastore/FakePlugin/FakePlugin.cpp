// Test plug-ins, one per set of compile definitions:
//   FAKE_NO_CONNECTION_LIMIT  no "SetConnectionLimit"
//   FAKE_NO_CREATE            no "CreateDatastore"
//   FAKE_ADAPTER_VERSION=N    offers "Adapter" N/N (default 5)
//   FAKE_CREATE_THROWS_ONCE   the first CreateDatastore throws
//   FAKE_SCRIPTED             GetCurrentViewID and CleanupStaleData throw
//                             what FakeScript(kind) chose (0: nothing); in
//                             a broker of another process, the number in
//                             the file KX_FAKE_SCRIPT names (read per call)
// Each datastore is a private in-memory SQL store. FakeCreatedCount and
// FakeConnectionLimit report what the broker did.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "DBException.h"
#include "ServerException.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"

#ifndef FAKE_ADAPTER_VERSION
#define FAKE_ADAPTER_VERSION 5
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kstr::PolicyBroker::Common::ComponentVersion;
using kstr::PolicyBroker::PolicyDB::IDatastore;

const ComponentVersion::SpecDescriptor kSpecs[] = {
    {"Adapter", ComponentVersion::Exposed, FAKE_ADAPTER_VERSION, FAKE_ADAPTER_VERSION}};
const ComponentVersion kVersion(0, 0, 0, FAKE_ADAPTER_VERSION, kSpecs, kSpecs + 1);

std::atomic<int> g_created{0};
std::atomic<int> g_limit{-1};
[[maybe_unused]] std::atomic<bool> g_failed{false};


#ifdef FAKE_SCRIPTED
using kstr::PolicyBroker::PolicyDB::DBException;
using kstr::PolicyBroker::PolicyDB::ServerException;

std::atomic<int> g_script{0};

[[noreturn]] void ThrowScripted(int kind) {
  switch (kind) {
    case 1: {
      // The refused connection is the second nested exception.
      ServerException e(ServerException::NoDatabase, "no database");
      ServerException middle(ServerException::InternalError, "connecting");
      middle.SetCause(kstr::owning_ptr<kstr::BasicException>(
          new DBException("could not connect to server: Connection refused")));
      e.SetCause(middle.Clone());
      throw e;
    }
    case 2:
      throw ServerException(ServerException::InternalError, "FATAL: database \"kxpolicy\" does not exist");
    case 3:
      throw ServerException(ServerException::InternalError, kstr::PolicyBroker::PolicyDB::kViewGoneMessage);
    case 4:
      throw ServerException(ServerException::InternalError, "disk on fire");
    case 5:
      throw ServerException(ServerException::BadToken, "stale token");
    case 7:
      throw ServerException(ServerException::DatabaseCorruption, "scripted corruption");
    case 8:
      throw ServerException(ServerException::InvalidMethod, "scripted invalid method");
    case 9:
      throw ServerException(ServerException::AccessDenied, "scripted refusal");
    case 10:
      // A reason naming a folder that is not UTF-8, what XML 1.0 does not
      // take, and control characters it does (DEL, C1) beside one that is none.
      throw ServerException(ServerException::NoDatabase, "scripted refusal",
                            "caf\xE9 \xFF\xFE <a&b>\x01 \xEF\xBF\xBF \x7F\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0 \xC3\xA9t\xC3");
    default:
      throw DBException("scripted failure");
  }
}

int ScriptedKind() {
  if (const int kind = g_script.load()) return kind;
  const char* file = std::getenv("KX_FAKE_SCRIPT");
  if (file == nullptr) return 0;
  std::ifstream in(file);
  int kind = 0;
  in >> kind;
  return kind;
}

class ScriptedDatastore : public kstr::PolicyBroker::PolicyDB::SqlDatastore {
 public:
  using SqlDatastore::SqlDatastore;
  kstr::PolicyBroker::PolicyDB::ObjectID GetCurrentViewID(
      const kstr::PolicyBroker::PolicyDB::AuthToken& token) override {
    if (const int kind = ScriptedKind()) ThrowScripted(kind);
    return SqlDatastore::GetCurrentViewID(token);
  }
  void CleanupStaleData(const KxTimePeriod& a, const KxTimePeriod& b, const KxTimePeriod& c) override {
    if (const int kind = ScriptedKind()) ThrowScripted(kind);
    SqlDatastore::CleanupStaleData(a, b, c);
  }
};
typedef ScriptedDatastore FakeDatastore;
#else
typedef kstr::PolicyBroker::PolicyDB::SqlDatastore FakeDatastore;
#endif

}  // namespace

#ifdef FAKE_SCRIPTED
FAKE_EXPORT void FakeScript(int kind) { g_script = kind; }
#endif

#ifndef FAKE_NO_CONNECTION_LIMIT
FAKE_EXPORT void SetConnectionLimit(int limit) { g_limit = limit; }
#endif

#ifndef FAKE_NO_CREATE
FAKE_EXPORT IDatastore* CreateDatastore(const kstr::PolicyBroker::utf8_string&, std::uint16_t) {
#ifdef FAKE_CREATE_THROWS_ONCE
  if (!g_failed.exchange(true)) throw std::runtime_error("fake creation failure");
#endif
  // Widens the window in which concurrent first callers could race.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++g_created;
  return std::make_unique<FakeDatastore>(
             std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(":memory:"))
      .release();
}
#endif

FAKE_EXPORT const ComponentVersion* GetComponentVersion() { return &kVersion; }
FAKE_EXPORT int FakeCreatedCount() { return g_created.load(); }
FAKE_EXPORT int FakeConnectionLimit() { return g_limit.load(); }
