#ifndef KXTEST_FAULTINJECTINGDATASTORE_H
#define KXTEST_FAULTINJECTINGDATASTORE_H

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IDatastore.h"
#include "ServerException.h"

namespace kxtest {

// A datastore that passes every call to another one, except the calls a test
// armed to fail: FailNext("Perform", ServerException::InternalError, text)
// makes the next Perform throw that ServerException instead of reaching the
// inner store (once). Faults armed for one method fire in the order armed.
// Thread-safe, like the store it wraps.
class FaultInjectingDatastore : public kstr::PolicyBroker::PolicyDB::IDatastore {
 public:
  using ServerException = kstr::PolicyBroker::PolicyDB::ServerException;

  explicit FaultInjectingDatastore(kstr::PolicyBroker::PolicyDB::IDatastorePtr inner);

  // `method` is an IDatastore member name; throws std::invalid_argument for
  // any other.
  void FailNext(const std::string& method, ServerException::Type type, const std::string& text);
  // Faults armed and not fired yet.
  int Pending() const { return m_pending.load(); }
  void Clear();
  // The next RegisterTransactionID answers `answer` without reaching the
  // inner store (once), for answers the real registry never gives.
  void AnswerNextRegistration(const std::string& answer);
  // The next RegisterTransactionID reaches the inner store, then fails as
  // the network client does when the connection drops before the answer
  // (CommException), once.
  void LoseNextRegistrationAnswer() { ++m_lostAnswers; }
  // The next RegisterTransactionID fails as the network client does when
  // the broker takes the request and does not answer in time
  // (CommException), without reaching the inner store (once); the test
  // makes it land later with the id DroppedRegistrations() names.
  void DropNextRegistration() { ++m_dropRegistrations; }
  std::vector<std::string> DroppedRegistrations() const;
  // Log-ons that reached this store.
  int Logons() const { return m_logons.load(); }
  // While set, IsReadOnly answers true, as a replica broker does; writes
  // still reach the inner store.
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

  // IDatastore.
  using AuthToken = kstr::PolicyBroker::PolicyDB::AuthToken;
  using PropertyBag = kstr::PolicyBroker::PolicyDB::PropertyBag;
  using PropertyBagList = kstr::PolicyBroker::PolicyDB::PropertyBagList;
  using ObjectID = kstr::PolicyBroker::PolicyDB::ObjectID;
  using TypeID = kstr::PolicyBroker::PolicyDB::TypeID;
  using CheckoutList = kstr::PolicyBroker::PolicyDB::CheckoutList;
  using CreateList = kstr::PolicyBroker::PolicyDB::CreateList;
  using ModifyList = kstr::PolicyBroker::PolicyDB::ModifyList;
  using DeleteList = kstr::PolicyBroker::PolicyDB::DeleteList;
  using CheckoutResult = kstr::PolicyBroker::PolicyDB::CheckoutResult;
  using AddResult = kstr::PolicyBroker::PolicyDB::AddResult;
  using AddResultList = kstr::PolicyBroker::PolicyDB::AddResultList;
  using UnitSet = kstr::PolicyBroker::PolicyDB::UnitSet;
  using utf8_string = kstr::PolicyBroker::utf8_string;
  using ComponentVersion = kstr::PolicyBroker::Common::ComponentVersion;

  AuthToken Logon(const utf8_string& name, const kstr::Password& password, PropertyBag& props) override;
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
  std::uint32_t GetAuditRecordsCount(const AuthToken& token, const kstr::SysTime& from,
                                     const kstr::SysTime& to) override;
  void GetAuditRecords(const AuthToken& token, const kstr::SysTime& from, const kstr::SysTime& to,
                       std::uint32_t page, std::uint32_t size, PropertyBagList& out) override;
  void AddAuditRecord(const AuthToken& token, const PropertyBag& record) override;
  const ComponentVersion& GetDatabaseVersion() override;
  void CleanupStaleData(const KxTimePeriod& changelistGrace, const KxTimePeriod& viewGrace,
                        const KxTimePeriod& auditGrace) override;
  void ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views, const UnitSet& changelists,
                  PropertyBagList& out) override;
  AuthToken LogonAs(const utf8_string& name, const kstr::Password& password, PropertyBag& props) override;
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
  const ComponentVersion& GetUpdatedDatabaseVersion() override;
  utf8_string GetURL() override;
  std::uint32_t GetLastAuditId(const AuthToken& token) override;
  void GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const kstr::SysTime& startDate,
                           std::uint32_t maxRecords, PropertyBagList& out) override;

 private:
  mutable std::mutex m_answerMutex;
  std::deque<std::string> m_answers;
  std::atomic<int> m_logons{0};
  std::atomic<int> m_lostAnswers{0};
  std::atomic<int> m_dropRegistrations{0};
  std::vector<std::string> m_dropped;  // guarded by m_answerMutex
  std::atomic<bool> m_readOnly{false};
  struct Fault {
    ServerException::Type type;
    std::string text;
  };
  // Throws the next fault armed for `method`, if any.
  void Trip(const char* method);

  kstr::PolicyBroker::PolicyDB::IDatastorePtr m_inner;
  std::atomic<int> m_pending{0};
  std::mutex m_mutex;  // guards m_faults
  std::map<std::string, std::deque<Fault>> m_faults;
};

}  // namespace kxtest

#endif
