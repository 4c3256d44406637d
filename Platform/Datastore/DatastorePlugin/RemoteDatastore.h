#ifndef KSTR_POLICYDB_REMOTEDATASTORE_H
#define KSTR_POLICYDB_REMOTEDATASTORE_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ComponentVersion.h"
#include "IDatastore.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// The policy datastore of a broker in another process, reached by `Call`
// over TLS. Each calling thread keeps its own keep-alive connection.
//
// The broker's certificate must chain to one in the trust file (its own
// certificates or their CA); the host name is not checked, the server name
// sent is "EC". Failures: ServerException with the fault's type (its message
// is empty: a fault carries only the type), DBException for a server error
// (HTTP 500 without a fault, an answer that is no answer), CommException
// when the broker cannot be reached or its answer does not arrive.
//
// A request is sent a second time, on a new connection, only when the kept
// connection was found closed before the request was written or writing it
// failed; a request written whole is never sent again. Thread-safe.
class RemoteDatastore : public IDatastore {
 public:
  // Connects and checks the broker's versions: "SOAP" must cover 2 and the
  // exposed "Adapter" 5 (ServerException InvalidMethod naming them when
  // not). Throws CommException without a usable trust file or broker.
  static std::unique_ptr<RemoteDatastore> Create(const std::string& host, std::uint16_t port,
                                                 const std::string& trustFile);
  ~RemoteDatastore() override;
  RemoteDatastore(const RemoteDatastore&) = delete;
  RemoteDatastore& operator=(const RemoteDatastore&) = delete;

  // Ends at once the call `thread` waits in (connecting to a broker,
  // writing its request or reading its answer), and makes every later call of that thread fail at
  // once: CommException "the call to the policy broker was interrupted: its
  // client stops". For a thread that is to end (a subscription or a
  // connection attempt being stopped). Reaches a thread once it has called
  // MakeInterruptible or made a call, until it ends. Thread-safe.
  static void Interrupt(std::thread::id thread);
  static void MakeInterruptible();
  // For a process that stops: Interrupt for every thread waiting in a call
  // now (the others are left alone), and from then on every call waits
  // 1 s at most for the broker (a logoff on the way out). Thread-safe.
  static void InterruptWaitingCalls();
  // Undoes InterruptWaitingCalls' short bound for a process that starts
  // serving again (a service opened after a stop in one process).
  static void ResumeCalls();

  Common::ComponentVersion GetServerSpecVersion();
  // Connections open now: one per live thread that called and kept one, and
  // those carrying a call.
  std::size_t OpenConnections() const;

  AuthToken Logon(const utf8_string& name, const Password& password, PropertyBag& props) override;
  void Logoff(const AuthToken& token) override;
  void GetGlobals(const AuthToken& token, PropertyBag& out) override;
  void SetGlobals(const AuthToken& token, const PropertyBag& values) override;
  ObjectID GetCurrentViewID(const AuthToken& token) override;
  ObjectID GetRootObjectID(const AuthToken& token) override;
  void GetObject(const AuthToken& token, TypeID type, ObjectID id, PropertyBag& out) override;
  void GetVersionedObjects(const AuthToken& token, ObjectID view, TypeID type, PropertyBagList& out) override;
  void AllocChangelist(const AuthToken& token, ObjectID view, const utf8_string& description,
                       PropertyBag& out) override;
  void FreeChangelist(const AuthToken& token, ObjectID changelist) override;
  void TouchChangelist(const AuthToken& token, ObjectID changelist) override;
  void AdvanceChangelist(const AuthToken& token, ObjectID changelist, ObjectID view) override;
  std::uint32_t SetCheckPoint(const AuthToken& token, ObjectID changelist) override;
  void Perform(const AuthToken& token, ObjectID changelist, const CheckoutList& references,
               const CheckoutList& edits, const CheckoutList& deletes, CheckoutResult& result) override;
  ObjectID Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates, const ModifyList& modifies,
                   const DeleteList& deletes) override;
  void UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) override;
  void CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type, std::uint32_t extID,
                      AddResult& result) override;
  void GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) override;
  void GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) override;
  void SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) override;
  void UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                    const PropertyBagList& remove) override;
  std::uint32_t GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) override;
  void GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to, std::uint32_t page,
                       std::uint32_t size, PropertyBagList& out) override;
  void AddAuditRecord(const AuthToken& token, const PropertyBag& record) override;
  const Common::ComponentVersion& GetDatabaseVersion() override;
  // Not a method of the broker: the broker cleans its own store.
  void CleanupStaleData(const KxTimePeriod&, const KxTimePeriod&, const KxTimePeriod&) override;
  void ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views, const UnitSet& changelists,
                  PropertyBagList& out) override;
  AuthToken LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) override;
  void ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type, std::uint32_t count,
                     AddResultList& out) override;
  void CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) override;
  void GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) override;
  void IsReadOnly(const AuthToken& token, PropertyBag& out) override;
  void IsStandalone(const AuthToken& token, PropertyBag& out) override;
  void GetClusterNodes(const AuthToken& token, PropertyBag& out) override;
  void GetReplicationLagTimes(const AuthToken& token, PropertyBag& out) override;
  void GetAPICommitTime(const AuthToken& token, PropertyBag& out) override;
  void SetAPICommitTime(const AuthToken& token, PropertyBag& out) override;
  void GetTransactionID(const AuthToken& token, PropertyBag& out) override;
  void RegisterTransactionID(const AuthToken& token, const utf8_string& id, std::uint32_t timeoutSeconds,
                             PropertyBag& out) override;
  void ClearTransactionID(const AuthToken& token, const utf8_string& id, PropertyBag& out) override;
  const Common::ComponentVersion& GetUpdatedDatabaseVersion() override;
  utf8_string GetURL() override;
  std::uint32_t GetLastAuditId(const AuthToken& token) override;
  void GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                           std::uint32_t maxRecords, PropertyBagList& out) override;

  // One `Call`: the answer's payload. Throws as the class comment says.
  std::vector<unsigned char> Call(const std::string& method, const std::vector<unsigned char>& payload);

 private:
  class Connection;
  // The kept connections by thread; shared with the threads' exit hooks,
  // which drop a thread's connection when it ends.
  struct Registry {
    std::mutex mutex;
    std::map<std::thread::id, std::unique_ptr<Connection>> connections;
  };
  // Open connections: kept ones and those carrying a call.
  std::shared_ptr<std::atomic<std::size_t>> m_open = std::make_shared<std::atomic<std::size_t>>(0);
  RemoteDatastore(std::string host, std::uint16_t port, const std::string& trustFile);
  std::unique_ptr<Connection> Connect();
  void BagCall(const char* method, const AuthToken& token, PropertyBag& out);
  // The same with one text argument after the token.
  void BagCall(const char* method, const AuthToken& token, const utf8_string& text, PropertyBag& out);
  // The version `method` answers, asked once.
  const Common::ComponentVersion& CachedVersion(const char* method, std::optional<Common::ComponentVersion>& slot);

  const std::string m_host;
  const std::uint16_t m_port;
  SSL_CTX* m_ctx = nullptr;
  mutable std::mutex m_mutex;  // the versions
  std::shared_ptr<Registry> m_registry;
  std::optional<Common::ComponentVersion> m_dbVersion;
  std::optional<Common::ComponentVersion> m_updatedVersion;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
