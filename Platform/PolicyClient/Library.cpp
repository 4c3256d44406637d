/*
 * Chooses the datastore that reaches a broker, checks versions and logs workspaces on, in the
 * caller's thread or in a retrying thread of its own. Init must succeed first, since StoreFor
 * refuses to work before it. StoreFor looks in a process-wide registry under its mutex, then at
 * KX_POLICY_STORE, and last makes a remote store; CreateWorkspace and EndLogon both go through it.
 * AsyncCreator repeats CreateWorkspace until it succeeds, its notify gives up or it is destroyed.
 * Functions that take a workspace or view downcast it to this library's own class.
 */
#include "Library.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasicException.h"
#include "Clock.h"
#include "BagKeys.h"
#include "Impl/BrokerCall.h"
#include "Impl/ViewImpl.h"
#include "Impl/WorkspaceImpl.h"
#include "KxIniParameters.h"
#include "PolicyExceptions.h"
#include "RemoteDatastore.h"
#include "ServerException.h"
#include "SqlDatastore.h"
#include "Impl/TestHookPoint.h"

namespace kstr {
namespace PolicyBroker {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, PolicyDB::IDatastorePtr> stores;
  bool initialised = false;
};
Registry& TheRegistry() {
  static Registry r;
  return r;
}
// Registry key as well as message text: hosts are compared as spelled, so two names of one machine
// are two entries.
std::string Where(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// The store named by KX_POLICY_STORE, opened anew; null when none is named.
// Throws OutOfSyncException when the named file cannot be opened.
PolicyDB::IDatastorePtr OpenStoreFromEnvironment() {
  const char* path = std::getenv("KX_POLICY_STORE");
  if (path == nullptr || *path == '\0') return nullptr;
  // SQLite would create a missing file: an empty store hides a wrong path.
  if (::access(path, R_OK | W_OK) != 0) {
    // A file that can be read but not written is refused here as well.
    throw OutOfSyncException(OutOfSyncException::CommProblem,
                             std::string("policy store ") + path + ": " + std::strerror(errno));
  }
  try {
    return PolicyDB::SqlDatastore::OpenSqlite(path);
  } catch (const std::exception& e) {
    throw OutOfSyncException(OutOfSyncException::CommProblem, std::string("policy store ") + path + ": " + e.what());
  }
}

// The object models this library serves.
const ReqDescriptor kServed[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};

// One thread that tries to log on until it succeeds, is told to give up or is cancelled. m_mutex
// guards the three flags, and m_cv carries both signals: cancel to the thread, done to Wait. The
// notify callbacks run on that thread with the mutex free.
class AsyncCreator : public IAsyncWorkspaceCreator {
 public:
  AsyncCreator(std::string host, std::uint16_t port, Identity identity, const Password& password, LangID lang,
               INotify& notify)
      : m_host(std::move(host)), m_port(port), m_identity(std::move(identity)), m_password(password),
        m_lang(std::move(lang)), m_notify(notify) {
    m_thread = std::thread([this] { Run(); });
  }
  // Blocks until a running attempt or callback returns, so it must not run inside a notify
  // callback, where the thread would join itself. The flag is set before the interrupt: when the
  // broken-off attempt throws, Run still reports it to OnException, then finds the flag in its
  // wait and stops, whatever delay was asked for.
  ~AsyncCreator() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cancel = true;
    }
    m_cv.notify_all();
    // An attempt waiting for a broker that does not answer ends now.
    PolicyDB::RemoteDatastore::Interrupt(m_thread.get_id());
    m_thread.join();
  }
  // The result is set only after the last callback has returned, so on true OnWorkspaceCreated is
  // already done.
  bool Wait() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_done; });
    return m_created;
  }

 private:
  void Run() {
    PolicyDB::RemoteDatastore::MakeInterruptible();
    bool created = false;
    for (;;) {
      {
        // A cancel that came before this thread could be interrupted found
        // nothing to interrupt: it is seen here, before any attempt.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancel) break;
      }
      std::uint32_t waitMs = kGiveUp;
      try {
        IWorkspacePtr ws = Library::CreateWorkspace(m_host, m_port, m_identity, m_password, m_lang);
        m_notify.OnWorkspaceCreated(ws);
        created = true;
        break;
      } catch (const std::exception& e) {
        waitMs = m_notify.OnException(e);
      }
      if (waitMs == kGiveUp) break;
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_cancel; })) break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created = created;
    m_done = true;
    m_cv.notify_all();
  }

  std::string m_host;
  std::uint16_t m_port;
  Identity m_identity;
  Password m_password;
  LangID m_lang;
  INotify& m_notify;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_cancel = false, m_done = false, m_created = false;
  std::thread m_thread;
};

}  // namespace

// Two version ranges match when they overlap. Asking for OMMXE 10-12 passes against the served
// 11-11, as 11 >= 10 and 12 >= 11; asking for 12-13 fails, as 11 < 12. An unknown name never
// matches, and a null first checks nothing. The flag is set only after every descriptor has
// passed, and a later failing call leaves it set.
void Library::Init(const ReqDescriptor* first, const ReqDescriptor* last, bool) {
  for (const ReqDescriptor* r = first; r && r != last; ++r) {
    bool ok = false;
    for (const ReqDescriptor& s : kServed) {
      if (std::strcmp(s.Name, r->Name) == 0) ok = s.Current >= r->MinCompatible && r->Current >= s.MinCompatible;
    }
    if (!ok) {
      throw IllegalOperation(std::string("object model ") + r->Name + " " + std::to_string(r->MinCompatible) + "-" +
                             std::to_string(r->Current) + " is not served");
    }
  }
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.initialised = true;
}

void Library::RegisterDatastore(const std::string& host, std::uint16_t port, PolicyDB::IDatastorePtr store) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.stores[Where(host, port)] = std::move(store);
}

void Library::UnregisterDatastore(const std::string& host, std::uint16_t port) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.stores.erase(Where(host, port));
}

namespace {

// The store that reaches the broker at host:port (see Library's comment).
PolicyDB::IDatastorePtr StoreFor(const std::string& host, std::uint16_t port) {
  PolicyDB::IDatastorePtr store;
  {
    // The lock is held across the open, so two threads asking for one host and port share a single
    // store instead of opening the file twice. If the open throws, nothing is registered and the
    // next call tries again.
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (!reg.initialised) throw InvalidState("CreateWorkspace", "Library::Init has not been called");
    auto it = reg.stores.find(Where(host, port));
    if (it != reg.stores.end()) {
      store = it->second;
    } else if ((store = OpenStoreFromEnvironment())) {
      reg.stores[Where(host, port)] = store;
    }
  }
  if (!store) {
    // A broker in another process: a new remote store for every workspace,
    // so a reconnection starts from a new connection and a fresh version
    // check.
    std::string trustFile;
    KxIniParameters().GetBrokerTrustFile(trustFile);
    // Made outside the lock, so the time Create takes does not hold up other callers.
    store = BrokerCall([&] { return PolicyDB::IDatastorePtr(PolicyDB::RemoteDatastore::Create(host, port, trustFile)); });
  }
  return store;
}

// Lower case only, for writing and reading: EndLogon refuses a key with upper-case digits.
const char kHex[] = "0123456789abcdef";

}  // namespace

IWorkspacePtr Library::CreateWorkspace(const std::string& host, std::uint16_t port, const Identity& identity,
                                       const Password& password, const LangID& lang) {
  test::FaultPoint("CreateWorkspace");
  PolicyDB::IDatastorePtr store = StoreFor(host, port);
  Common::ComponentVersion mine;
  mine.AddSpec({"Adapter", Common::ComponentVersion::Required, PolicyDB::SpecMinCompatible, PolicyDB::SpecCurrent});
  // Compared before the WorkspaceImpl constructor logs on, so an incompatible broker is turned
  // away without a logon.
  if (!mine.ReqMatches("Adapter", BrokerCall([&]() -> const Common::ComponentVersion& { return store->GetDatabaseVersion(); }))) {
    throw OutOfSyncException(OutOfSyncException::ServerProblem, "incompatible policy broker at " + Where(host, port));
  }
  return IWorkspacePtr(new WorkspaceImpl(store, Where(host, port), identity.GetUserName(), password, lang));
}

std::string Library::LogonKey(const IWorkspacePtr& workspace) {
  const auto* impl = dynamic_cast<const WorkspaceImpl*>(workspace.get());
  if (impl == nullptr) return std::string();
  std::string key = impl->Where() + "/";
  // High four bits first: the bytes 0x0a and 0xf1 give 0af1, two digits for every byte, which
  // EndLogon counts on.
  for (unsigned char b : impl->Token().Bytes()) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Takes the key apart from the right. For a:b:4711/0af1 the last slash is at 8 and the last colon
// before it at 3, giving host a:b, port 4711 and the bytes 0x0a and 0xf1. The key is judged before
// Init's flag, so a malformed key gives InvalidOperation either way.
void Library::EndLogon(const std::string& key) {
  // "host:port/hex": the host may hold colons of its own.
  const std::size_t slash = key.rfind('/');
  const std::size_t colon = slash == std::string::npos ? std::string::npos : key.rfind(':', slash);
  std::vector<unsigned char> bytes;
  // Needs a host, a port and at least one whole byte of token; the even digit count is what lets
  // the loop below read key[i + 1].
  bool valid = colon != std::string::npos && colon > 0 && slash > colon + 1 && (key.size() - slash - 1) % 2 == 0 &&
               key.size() > slash + 1;
  unsigned long port = 0;
  if (valid) {
    const std::string digits = key.substr(colon + 1, slash - colon - 1);
    // At most five digits keeps std::stoul from overflowing; the range test then drops values such
    // as 70000.
    valid = digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 5;
    if (valid) port = std::stoul(digits);
    valid = valid && port > 0 && port <= 65535;
  }
  for (std::size_t i = slash + 1; valid && i < key.size(); i += 2) {
    const char* hi = std::strchr(kHex, key[i]);
    const char* lo = std::strchr(kHex, key[i + 1]);
    // strchr also finds the terminator, so a NUL character in the key yields a pointer to '\0' and
    // has to be refused separately.
    if (hi == nullptr || lo == nullptr || *hi == '\0' || *lo == '\0') {
      valid = false;
      break;
    }
    bytes.push_back(static_cast<unsigned char>(((hi - kHex) << 4) | (lo - kHex)));
  }
  if (!valid) throw InvalidOperation("not a logon key");
  {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (!reg.initialised) throw InvalidState("EndLogon", "Library::Init has not been called");
  }
  PolicyDB::IDatastorePtr store = StoreFor(key.substr(0, colon), static_cast<std::uint16_t>(port));
  try {
    store->Logoff(PolicyDB::AuthToken(std::move(bytes)));
  } catch (const PolicyDB::ServerException& e) {
    if (e.GetType() == PolicyDB::ServerException::BadToken) return;  // ended already
    RethrowAsClientError();
  } catch (...) {
    RethrowAsClientError();
  }
}

std::uint32_t Library::LastChangeID(const IWorkspacePtr& workspace) {
  auto* impl = dynamic_cast<WorkspaceImpl*>(workspace.get());
  return impl == nullptr ? 0 : impl->LastChange();
}

std::vector<ChangeRecord> Library::PendingChanges(const IViewPtr& view) {
  const auto* impl = dynamic_cast<const ViewImpl*>(view.get());
  return impl == nullptr ? std::vector<ChangeRecord>() : impl->PendingChanges();
}

std::vector<unsigned char> Library::StoredProperties(const IViewPtr& view, const IPersistentObject::ID& id) {
  const auto* impl = dynamic_cast<const ViewImpl*>(view.get());
  return impl == nullptr ? std::vector<unsigned char>() : impl->StoredProperties(id);
}

std::vector<ChangeRecord> Library::ChangesAfter(const IWorkspacePtr& workspace, std::uint32_t changeID) {
  auto* impl = dynamic_cast<WorkspaceImpl*>(workspace.get());
  // An empty list would read as nothing committed, so a foreign workspace is an error here.
  if (impl == nullptr) throw InvalidOperation("not a workspace of this library");
  PolicyDB::PropertyBagList bags;
  BrokerCall([&] { impl->Store().GetChangesSince(impl->Token(), changeID, bags); });
  std::vector<ChangeRecord> records;
  records.reserve(bags.size());
  for (const PolicyDB::PropertyBag& b : bags) {
    const std::uint32_t op = b.Get(PolicyDB::BagKeys::kOp).GetUnit();
    // Records with another operation are left out, so the result can be shorter than what the
    // broker sent. The test relies on Added and Deleted being the lowest and highest values of the
    // type.
    if (op < ChangeRecord::Added || op > ChangeRecord::Deleted) continue;
    records.emplace_back(static_cast<ChangeRecord::Type>(op), b.Get(PolicyDB::BagKeys::kViewID).GetUnit(),
                         IPersistentObject::ID(static_cast<std::uint16_t>(b.Get(PolicyDB::BagKeys::kChangeType).GetUnit()),
                                               b.Get(PolicyDB::BagKeys::kChangeObject).GetUnit()));
  }
  return records;
}

owning_ptr<IAsyncWorkspaceCreator> Library::CreateWorkspaceAsync(const std::string& host, std::uint16_t port,
                                                                 const Identity& identity, const Password& password,
                                                                 const LangID& lang,
                                                                 IAsyncWorkspaceCreator::INotify& notify) {
  return owning_ptr<IAsyncWorkspaceCreator>(new AsyncCreator(host, port, identity, password, lang, notify));
}

bool Wait(IAsyncWorkspaceCreator& creator) { return creator.Wait(); }

void IAsyncWorkspaceCreator::WorkspaceNotify::OnWorkspaceCreated(IWorkspacePtr workspace) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_workspace = std::move(workspace);
}

// Retries while the time since m_start is at most m_timeout, the limit included. The delay is kept
// in seconds and returned in milliseconds: an m_retry of 5 gives 5000.
std::uint32_t IAsyncWorkspaceCreator::WorkspaceNotify::OnException(const std::exception&) {
  if (Clock::Time() - m_start <= static_cast<std::time_t>(m_timeout)) return m_retry * 1000;
  return kGiveUp;
}

IWorkspacePtr IAsyncWorkspaceCreator::WorkspaceNotify::GetWorkspace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_workspace;
}

}  // namespace PolicyBroker
}  // namespace kstr
