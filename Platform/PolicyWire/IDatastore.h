/*
 * Declares the abstract interface of a versioned policy store as a chain of template
 * specializations, where each level inherits the previous one and adds pure virtual methods. The
 * IDatastore alias names level 5, so a concrete store behind it has to define the methods of the
 * lower levels as well. A caller gets an AuthToken from Logon or LogonAs and passes it to the
 * operations that take one. Edits are grouped under a changelist id: objects are checked out with
 * Perform or reserved with CheckOutForAdd, then submitted together through Checkin. Answers come
 * back as return values or through non-const reference parameters.
 */
#ifndef KSTR_POLICYDB_IDATASTORE_H
#define KSTR_POLICYDB_IDATASTORE_H

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "AddResult.h"
#include "AuthToken.h"
#include "CheckoutResult.h"
#include "ComponentVersion.h"
#include "KxTimePeriod.h"
#include "ObjectCheckout.h"
#include "ObjectCreate.h"
#include "ObjectDelete.h"
#include "ObjectModify.h"
#include "Password.h"
#include "PropertyBag.h"
#include "PropertyBagList.h"
#include "SysTime.h"
#include "WireTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

using CheckoutList = std::vector<ObjectCheckout>;
using CreateList = std::vector<ObjectCreate>;
using ModifyList = std::vector<ObjectModify>;
using DeleteList = std::vector<ObjectDelete>;
using AddResultList = std::vector<AddResult>;
using UnitSet = std::set<std::uint32_t>;

// The versioned policy store, in levels; each level derives from the one
// before. Every operation but those without a token first checks the
// caller's token (ServerException BadToken). Failures throw ServerException
// (a refusal) or another std::exception (a server error). Implementations
// are called concurrently from many threads.
template <int N>
class IDatastoreEx;

// The primary template is declared but not defined, so naming a level that has no specialization,
// such as 1, gives an incomplete type and fails to compile when used as a base or an object.
template <>
class IDatastoreEx<0> {
 public:
  using Type = IDatastoreEx<0>;
  // Virtual, so that deleting an implementation through a pointer to one of these levels runs the
  // derived destructor.
  virtual ~IDatastoreEx() = default;

  // `props` is a non-const reference, so it can carry values in both directions, while the token
  // is the return value.
  virtual AuthToken Logon(const utf8_string& name, const Password& password, PropertyBag& props) = 0;
  virtual void Logoff(const AuthToken& token) = 0;
  virtual void GetGlobals(const AuthToken& token, PropertyBag& out) = 0;
  virtual void SetGlobals(const AuthToken& token, const PropertyBag& values) = 0;
  virtual ObjectID GetCurrentViewID(const AuthToken& token) = 0;
  virtual ObjectID GetRootObjectID(const AuthToken& token) = 0;
  virtual void GetObject(const AuthToken& token, TypeID type, ObjectID id, PropertyBag& out) = 0;
  virtual void GetVersionedObjects(const AuthToken& token, ObjectID view, TypeID type, PropertyBagList& out) = 0;
  // Returns nothing directly, so what the caller learns about the new changelist comes through
  // `out`.
  virtual void AllocChangelist(const AuthToken& token, ObjectID view, const utf8_string& description,
                               PropertyBag& out) = 0;
  virtual void FreeChangelist(const AuthToken& token, ObjectID changelist) = 0;
  virtual void TouchChangelist(const AuthToken& token, ObjectID changelist) = 0;
  virtual void AdvanceChangelist(const AuthToken& token, ObjectID changelist, ObjectID view) = 0;
  // The number returned has the type that UndoCheckouts takes as `checkpoint`.
  virtual std::uint32_t SetCheckPoint(const AuthToken& token, ObjectID changelist) = 0;
  // The three lists have the same element type, so passing them in the wrong order still compiles.
  // Only entries in `references` have a use for m_FromType and m_FromID.
  virtual void Perform(const AuthToken& token, ObjectID changelist, const CheckoutList& references,
                       const CheckoutList& edits, const CheckoutList& deletes, CheckoutResult& result) = 0;
  // Each kind of change has its own record type here, unlike in Perform. An ObjectCreate carries
  // the id reserved earlier by CheckOutForAdd, so that call has to come first.
  virtual ObjectID Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates,
                           const ModifyList& modifies, const DeleteList& deletes) = 0;
  virtual void UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) = 0;
  // Pass kAutoExtID as `extID` to let the store pick the external id. A clash or an exhausted
  // range is reported in the ExtIDStatus of `result`, for example ExtIDDuplicate.
  virtual void CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                              std::uint32_t extID, AddResult& result) = 0;
  virtual void GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) = 0;
  virtual void GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) = 0;
  virtual void SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) = 0;
  // Takes additions and removals as separate lists, where SetAclFor takes one list of entries.
  // Both lists have the same type, so their order matters.
  virtual void UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                            const PropertyBagList& remove) = 0;
  virtual std::uint32_t GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) = 0;
  // `page` and `size` are both plain 32-bit numbers, so the compiler won't notice if they are
  // swapped.
  virtual void GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to, std::uint32_t page,
                               std::uint32_t size, PropertyBagList& out) = 0;
  virtual void AddAuditRecord(const AuthToken& token, const PropertyBag& record) = 0;
};

// Derives straight from level 0, as there is no level 1.
template <>
class IDatastoreEx<2> : public IDatastoreEx<0> {
 public:
  using Type = IDatastoreEx<2>;
  // Returns a reference, so the implementation must keep the object alive after the call and must
  // not change it while another thread may be reading it.
  virtual const Common::ComponentVersion& GetDatabaseVersion() = 0;
};

template <>
class IDatastoreEx<3> : public IDatastoreEx<2> {
 public:
  using Type = IDatastoreEx<3>;
  // Takes no token, so there is no caller to check. The three periods share a type and are told
  // apart only by position: changelists, views, audit.
  virtual void CleanupStaleData(const KxTimePeriod& changelistGrace, const KxTimePeriod& viewGrace,
                                const KxTimePeriod& auditGrace) = 0;
  // The ids travel as sets, so a repeated id collapses into one and iteration runs in ascending
  // order.
  virtual void ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views,
                          const UnitSet& changelists, PropertyBagList& out) = 0;
  virtual AuthToken LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) = 0;
  // The counterpart of CheckOutForAdd for several objects. It has no `extID` parameter, so a
  // caller cannot ask for a particular external id here.
  virtual void ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                             std::uint32_t count, AddResultList& out) = 0;
};

template <>
class IDatastoreEx<4> : public IDatastoreEx<3> {
 public:
  using Type = IDatastoreEx<4>;
  virtual void CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) = 0;
  virtual void GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) = 0;
};

template <>
class IDatastoreEx<5> : public IDatastoreEx<4> {
 public:
  using Type = IDatastoreEx<5>;
  // Returns void despite the name, so it can't be used as a condition; the answer has to be read
  // from `out`. The same goes for IsStandalone.
  virtual void IsReadOnly(const AuthToken& token, PropertyBag& out) = 0;
  virtual void IsStandalone(const AuthToken& token, PropertyBag& out) = 0;
  virtual void GetClusterNodes(const AuthToken& token, PropertyBag& out) = 0;
  virtual void GetReplicationLagTimes(const AuthToken& token, PropertyBag& out) = 0;
  virtual void GetAPICommitTime(const AuthToken& token, PropertyBag& out) = 0;
  // The bag is writable here, unlike the const `values` of SetGlobals, so the call can hand an
  // answer back.
  virtual void SetAPICommitTime(const AuthToken& token, PropertyBag& out) = 0;
  virtual void GetTransactionID(const AuthToken& token, PropertyBag& out) = 0;
  // Answers under "TransactionID" the id now held, followed by a blank and
  // an expired id released at the same time, if any.
  virtual void RegisterTransactionID(const AuthToken& token, const utf8_string& id, std::uint32_t timeoutSeconds,
                                     PropertyBag& out) = 0;
  // Answers the id released, or the id still held when `id` is not it.
  virtual void ClearTransactionID(const AuthToken& token, const utf8_string& id, PropertyBag& out) = 0;
  // The lifetime rule of GetDatabaseVersion applies to this reference too.
  virtual const Common::ComponentVersion& GetUpdatedDatabaseVersion() = 0;
  virtual utf8_string GetURL() = 0;
  virtual std::uint32_t GetLastAuditId(const AuthToken& token) = 0;
  // Positions by record id and date instead of by page number as GetAuditRecords does, with
  // `maxRecords` as the limit.
  virtual void GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                                   std::uint32_t maxRecords, PropertyBagList& out) = 0;
};

using IDatastore = IDatastoreEx<5>::Type;
using IDatastorePtr = std::shared_ptr<IDatastore>;

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
