#ifndef KSTR_POLICYDB_SQLDATASTORE_H
#define KSTR_POLICYDB_SQLDATASTORE_H

#include <memory>
#include <mutex>
#include <string>

#include "IDatastore.h"
#include "KxLogger.h"
#include "SqlConnection.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// The versioned policy object store over SQL.
//
// Every committed change makes a new view; a view is a snapshot: an object
// version is visible in views [from_view, to_view). A change list collects
// check-outs (reference, edit, delete, add) against the view it was opened
// on; an edit or delete check-out is refused while another change list holds
// the object, when the object changed after the change list's view, or when
// it was deleted; a delete is refused while other live objects own or
// reference it. Perform and Checkin are each one SQL transaction: a refusal
// or failure leaves nothing behind. Every change is recorded in a feed read
// by GetChangesSince / ClientPing.
//
// Thread-safe: calls are serialised on one connection. Passwords of users
// are kept as salted PBKDF2 hashes; tokens as SHA-256 digests.
class SqlDatastore : public IDatastore {
 public:
  // Takes the connection and creates the schema when it is missing.
  explicit SqlDatastore(std::unique_ptr<SqlConnection> connection);
  ~SqlDatastore() override;

  // A store in an SQLite file (":memory:" for a private in-memory one).
  static std::shared_ptr<SqlDatastore> OpenSqlite(const std::string& path);

  // Administration, not part of the wire interface: users that may log on.
  // Replaces the password of an existing user.
  void AddUser(const utf8_string& name, const Password& password);
  // PBKDF2 iterations for new user hashes (tests lower it for speed).
  void SetHashIterations(unsigned iterations) { m_hashIterations = iterations; }

  // Level 0.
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
  ObjectID Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates,
                   const ModifyList& modifies, const DeleteList& deletes) override;
  void UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) override;
  void CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                      std::uint32_t extID, AddResult& result) override;
  void GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) override;
  void GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) override;
  void SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) override;
  void UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                    const PropertyBagList& remove) override;
  std::uint32_t GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) override;
  void GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to, std::uint32_t page,
                       std::uint32_t size, PropertyBagList& out) override;
  void AddAuditRecord(const AuthToken& token, const PropertyBag& record) override;
  // Level 2.
  const Common::ComponentVersion& GetDatabaseVersion() override { return m_version; }
  // Level 3.
  void CleanupStaleData(const KxTimePeriod& changelistGrace, const KxTimePeriod& viewGrace,
                        const KxTimePeriod& auditGrace) override;
  void ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views, const UnitSet& changelists,
                  PropertyBagList& out) override;
  AuthToken LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) override;
  void ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                     std::uint32_t count, AddResultList& out) override;
  // Level 4.
  void CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) override;
  void GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) override;
  // Level 5.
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
  const Common::ComponentVersion& GetUpdatedDatabaseVersion() override { return m_version; }
  utf8_string GetURL() override;
  std::uint32_t GetLastAuditId(const AuthToken& token) override;
  void GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                           std::uint32_t maxRecords, PropertyBagList& out) override;

 private:
  struct Changelist;
  void CreateSchema();
  std::string CheckToken(const AuthToken& token);
  Changelist LoadChangelist(const std::string& session, ObjectID changelist);
  void RequireView(ObjectID view);
  ObjectID CurrentView();
  std::uint32_t LastChangeID();
  std::int64_t NextObjectID();
  std::string DeletedByOf(ObjectID id);
  std::string HolderOf(ObjectID id, ObjectID exceptChangelist, const char* kinds);
  AuthToken DoLogon(const utf8_string& name, const Password& password, PropertyBag& props);
  void WriteRefs(TypeID type, ObjectID id, ObjectID owner, const PropertyBag& props, ObjectID view);

  std::recursive_mutex m_mutex;
  std::unique_ptr<SqlConnection> m_db;
  Common::ComponentVersion m_version;
  unsigned m_hashIterations;
  diag::KxLogger m_logger;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
