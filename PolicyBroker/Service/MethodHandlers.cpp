// The handlers of the 43 methods of `Call`. Each reads in the order of its
// arguments; lists are read element by element (nothing is reserved from a
// count the peer sent), and a payload that ends early throws DBException.
#include <memory>
#include <string>

#include "Methods.h"
#include "Password.h"
#include "ServerShared.h"
#include "SysTime.h"
#include "Version.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using PolicyDB::AddResult;
using PolicyDB::AddResultList;
using PolicyDB::AuthToken;
using PolicyDB::CheckoutList;
using PolicyDB::CheckoutResult;
using PolicyDB::CreateList;
using PolicyDB::DataInputStream;
using PolicyDB::DataOutputStream;
using PolicyDB::DeleteList;
using PolicyDB::ModifyList;
using PolicyDB::ObjectCheckout;
using PolicyDB::PropertyBag;
using PolicyDB::PropertyBagList;
using PolicyDB::UnitSet;

// Reading through a helper lets a handler keep the text in a const local, or read it straight in a
// call's argument list. If the extraction throws, the exception leaves the handler before the
// datastore operation is called.
std::string ReadText(DataInputStream& in) {
  std::string s;
  in >> s;
  return s;
}

// The local's type selects the stream's extraction operator, so an object type is read as an
// unsigned short and not as the 32-bit unit that GetUnit returns. The sender has to write the same
// width: reading a different one here would shift the fields that follow, such as the object
// number in GetObjectHandler.
std::uint16_t ReadType(DataInputStream& in) {
  unsigned short t = 0;
  in >> t;
  return t;
}

// The audit handlers call this once per date, each in its own statement, so that the start of a
// range is read before its end.
SysTime ReadDate(DataInputStream& in) {
  SysTime t;
  in >> t;
  return t;
}

// Reads a count and then that many records; a count of 0 gives an empty list and consumes nothing
// more. With `reference` set, each record is followed by a further part that ReadReference takes
// from the stream. No marker is read to tell the two layouts apart, so the flag has to match the
// position of the list in the request.
CheckoutList ReadCheckouts(DataInputStream& in, bool reference) {
  CheckoutList list;
  const std::uint32_t n = in.GetUnit();
  for (std::uint32_t i = 0; i < n; ++i) {
    // The record parses itself from the stream, and back() is then the one just added, so its
    // reference part is consumed before the next record begins.
    list.emplace_back(in);
    if (reference) list.back().ReadReference(in);
  }
  return list;
}

// Works for a list whose elements can be constructed from the stream. List appears only in the
// return type and cannot be deduced, so callers name it, as in ReadRecords<CreateList>(in). As in
// ReadCheckouts, a count of 0 gives an empty list.
template <class List>
List ReadRecords(DataInputStream& in) {
  List list;
  const std::uint32_t n = in.GetUnit();
  for (std::uint32_t i = 0; i < n; ++i) list.emplace_back(in);
  return list;
}

// Needs neither a token nor the datastore, so a client can ask for it before logging on. It edits
// a local version object: the adapter range is added as an offer to clients, and the broker's own
// requirement on the adapter is taken out before sending.
void GetServerSpecVersionHandler(ServerShared&, DataInputStream&, DataOutputStream& out) {
  Common::ComponentVersion version(*GetComponentVersion());
  Common::ComponentVersion::SpecDescriptor adapter;
  adapter.Name = "Adapter";
  adapter.Dir = Common::ComponentVersion::Exposed;
  adapter.MinCompatible = PolicyDB::SpecMinCompatible;
  adapter.Current = PolicyDB::SpecCurrent;
  version.AddSpec(adapter);
  // Name and direction together identify an entry: this removes the Required one and leaves the
  // Exposed one added just above under the same name.
  version.RemoveSpec("Adapter", Common::ComponentVersion::Required);
  version.Put(out);
}

// The request payload is not read at all, so no token is needed here either.
void GetDatabaseVersionHandler(ServerShared& s, DataInputStream&, DataOutputStream& out) {
  s.GetLocalDatastore().GetDatabaseVersion().Put(out);
}

void GetUpdatedDatabaseVersionHandler(ServerShared& s, DataInputStream&, DataOutputStream& out) {
  s.GetLocalDatastore().GetUpdatedDatabaseVersion().Put(out);
}

// The answer is the token followed directly by the properties, and a client must read them in that
// order. The bag goes to Logon empty, and whatever it holds after the call is sent back.
void LogonHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const std::string name = ReadText(in);
  Password password;
  in >> password;
  PropertyBag properties;
  const AuthToken token = ds.Logon(name, password, properties);
  token.SaveTo(out);
  out << properties;
}

// Unlike LogonHandler, this request carries a property bag after the password, so even an empty
// bag has to be sent. The same bag object is passed to LogonAs and then written out, so the client
// gets its state after the call.
void LogonAsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const std::string name = ReadText(in);
  Password password;
  in >> password;
  PropertyBag properties(in);
  const AuthToken token = ds.LogonAs(name, password, properties);
  token.SaveTo(out);
  out << properties;
}

// There is no result to send, so the answer is the unit 1. It is written only when Logoff returned
// without throwing, which makes it a plain acknowledgement; the other handlers without a result of
// their own do the same.
void LogoffHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  ds.Logoff(token);
  out.PutUnit(1);
}

// The datastore call is evaluated before PutUnit runs, so if it throws, nothing has been written
// to `out`.
void GetCurrentViewIDHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  out.PutUnit(ds.GetCurrentViewID(token));
}

void GetRootObjectIDHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  out.PutUnit(ds.GetRootObjectID(token));
}

// The type and the object number are read in separate statements on purpose. C++ does not fix the
// order in which the arguments of one call are evaluated, so two reads inside the GetObject call
// could take the fields in the wrong order.
void GetObjectHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint16_t type = ReadType(in);
  const std::uint32_t object = in.GetUnit();
  PropertyBag res;
  ds.GetObject(token, type, object, res);
  out << res;
}

// The type comes last here, after the view, whereas in GetObjectHandler it comes before the object
// number.
void GetVersionedObjectsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t view = in.GetUnit();
  const std::uint16_t type = ReadType(in);
  PropertyBagList res;
  ds.GetVersionedObjects(token, view, type, res);
  out << res;
}

// The answer bag carries the ID of the new changelist, which clients then send as the `cl` unit of
// later requests.
void AllocChangelistHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t view = in.GetUnit();
  const std::string desc = ReadText(in);
  PropertyBag res;
  ds.AllocChangelist(token, view, desc, res);
  out << res;
}

// Reading the unit inside the call is well defined because it is the only read in that statement;
// the token was consumed in the one before. A further field would need a local of its own first.
void FreeChangelistHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  ds.FreeChangelist(token, in.GetUnit());
  out.PutUnit(1);
}

// Both numbers are plain units, so reading them in the wrong order would raise no error and would
// pass the view as the changelist.
void AdvanceChangelistHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  const std::uint32_t view = in.GetUnit();
  ds.AdvanceChangelist(token, cl, view);
  out.PutUnit(1);
}

void TouchChangelistHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  ds.TouchChangelist(token, in.GetUnit());
  out.PutUnit(1);
}

// Takes the same arguments as TouchChangelistHandler, but the answer is the unit the datastore
// returns and not a fixed 1.
void SetCheckPointHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  out.PutUnit(ds.SetCheckPoint(token, in.GetUnit()));
}

// Three lists follow the changelist back to back, each with its own count, so a changelist
// followed by the units 0, 0, 0 is a complete request with three empty lists. The lists are read
// in full before Perform is called, so a payload that ends inside the third one never reaches it.
void PerformHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  // Only this first list has the reference part after each record; passing true for the other two
  // would consume bytes of the next record or list.
  const CheckoutList refs = ReadCheckouts(in, true);
  const CheckoutList edits = ReadCheckouts(in, false);
  const CheckoutList deletes = ReadCheckouts(in, false);
  CheckoutResult res;
  ds.Perform(token, cl, refs, edits, deletes, res);
  res.SaveTo(out);
}

// Each of the three lists has its own record type, so their order is part of the format. As in
// PerformHandler, Checkin is called only once the whole request has been read.
void CheckinHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  const CreateList creates = ReadRecords<CreateList>(in);
  const ModifyList changes = ReadRecords<ModifyList>(in);
  const DeleteList deletes = ReadRecords<DeleteList>(in);
  out.PutUnit(ds.Checkin(token, cl, creates, changes, deletes));
}

void UndoCheckoutsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  const std::uint32_t checkpoint = in.GetUnit();
  ds.UndoCheckouts(token, cl, checkpoint);
  out.PutUnit(1);
}

// The type sits between units and has its own width, so the order of these reads matters. The
// single result is written without a count, unlike the answer of ReserveForAddHandler.
void CheckOutForAddHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  const std::uint32_t owner = in.GetUnit();
  const std::uint16_t type = ReadType(in);
  const std::uint32_t ext = in.GetUnit();
  AddResult res;
  ds.CheckOutForAdd(token, cl, owner, type, ext, res);
  res.SaveTo(out);
}

// Starts with the same fields as CheckOutForAddHandler, but the last unit is a number of entries
// and the answer is a list.
void ReserveForAddHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t cl = in.GetUnit();
  const std::uint32_t owner = in.GetUnit();
  const std::uint16_t type = ReadType(in);
  const std::uint32_t count = in.GetUnit();
  AddResultList res;
  ds.ReserveForAdd(token, cl, owner, type, count, res);
  // The count sent is the size of the result, not the number requested, so the client stays in
  // step if the two differ. An empty result is answered by the unit 0 alone.
  out.PutUnit(static_cast<std::uint32_t>(res.size()));
  for (const AddResult& r : res) r.SaveTo(out);
}

void GetChangesSinceHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBagList res;
  ds.GetChangesSince(token, in.GetUnit(), res);
  out << res;
}

// Both lists have the same format, so the parser could not notice a swap: the first is what to
// add, the second what to remove.
void UpdateAclForHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t object = in.GetUnit();
  const PropertyBagList add(in);
  const PropertyBagList remove(in);
  ds.UpdateAclFor(token, object, add, remove);
  out.PutUnit(1);
}

// Takes one list where UpdateAclForHandler takes an add list and a remove list.
void SetAclForHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t object = in.GetUnit();
  const PropertyBagList data(in);
  ds.SetAclFor(token, object, data);
  out.PutUnit(1);
}

void GetAclForHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBagList res;
  ds.GetAclFor(token, in.GetUnit(), res);
  out << res;
}

void GetAuditRecordsCountHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const SysTime from = ReadDate(in);
  const SysTime to = ReadDate(in);
  out.PutUnit(ds.GetAuditRecordsCount(token, from, to));
}

void GetLastAuditIdHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  out.PutUnit(ds.GetLastAuditId(token));
}

// Uses the same date range as GetAuditRecordsCountHandler, followed by two units. Page and size
// are handed on as received, without a check here.
void GetAuditRecordsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const SysTime from = ReadDate(in);
  const SysTime to = ReadDate(in);
  const std::uint32_t page = in.GetUnit();
  const std::uint32_t size = in.GetUnit();
  PropertyBagList res;
  ds.GetAuditRecords(token, from, to, page, size, res);
  out << res;
}

// The date stands between the two units, so the three reads have to stay in this order.
void GetAuditRecordsByIdHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t start = in.GetUnit();
  const SysTime date = ReadDate(in);
  const std::uint32_t max = in.GetUnit();
  PropertyBagList res;
  ds.GetAuditRecordsById(token, start, date, max, res);
  out << res;
}

void AddAuditRecordHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const PropertyBag record(in);
  ds.AddAuditRecord(token, record);
  out.PutUnit(1);
}

void GetGlobalsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBag result;
  ds.GetGlobals(token, result);
  out << result;
}

void SetGlobalsHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const PropertyBag values(in);
  ds.SetGlobals(token, values);
  out.PutUnit(1);
}

void ClientPingHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::uint32_t start = in.GetUnit();
  // The chained extraction below works from left to right, each step on the stream returned by the
  // one before, so the views are read first and the changelists second.
  UnitSet views;
  UnitSet cls;
  in >> views >> cls;
  PropertyBagList res;
  ds.ClientPing(token, start, views, cls, res);
  out << res;
}

void CreateAliasHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBag result;
  ds.CreateAlias(token, ReadText(in), result);
  out << result;
}

void GetAliasValueHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBag result;
  ds.GetAliasValue(token, ReadText(in), result);
  out << result;
}

// The eight methods that take only the token and answer a bag.
template <void (IDatastore::*Op)(const AuthToken&, PropertyBag&)>
void BagHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  // Op is a template argument and not a run-time one, so each instantiation has the plain handler
  // signature and fits the method table. Another method of this shape needs only a table row.
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBag result;
  (ds.*Op)(token, result);
  out << result;
}

// Two fields follow the token, so the text gets its own local and is read before the timeout.
void RegisterTransactionIDHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  const std::string id = ReadText(in);
  const std::uint32_t timeout = in.GetUnit();
  PropertyBag result;
  ds.RegisterTransactionID(token, id, timeout, result);
  out << result;
}

void ClearTransactionIDHandler(ServerShared& s, DataInputStream& in, DataOutputStream& out) {
  IDatastore& ds = s.GetLocalDatastore();
  const AuthToken token(in);
  PropertyBag result;
  ds.ClearTransactionID(token, ReadText(in), result);
  out << result;
}

}  // namespace

// Pairs the method name that a request carries with its handler. The handlers are in an unnamed
// namespace, so other source files can reach them only through this table. The row order does not
// affect how a payload is read.
const Method Methods[] = {
    {"GetServerSpecVersion", &GetServerSpecVersionHandler},
    {"GetDatabaseVersion", &GetDatabaseVersionHandler},
    {"GetUpdatedDatabaseVersion", &GetUpdatedDatabaseVersionHandler},
    {"Logon", &LogonHandler},
    {"LogonAs", &LogonAsHandler},
    {"Logoff", &LogoffHandler},
    {"GetCurrentViewID", &GetCurrentViewIDHandler},
    {"GetRootObjectID", &GetRootObjectIDHandler},
    {"GetObject", &GetObjectHandler},
    {"GetVersionedObjects", &GetVersionedObjectsHandler},
    {"AllocChangelist", &AllocChangelistHandler},
    {"FreeChangelist", &FreeChangelistHandler},
    {"AdvanceChangelist", &AdvanceChangelistHandler},
    {"TouchChangelist", &TouchChangelistHandler},
    {"SetCheckPoint", &SetCheckPointHandler},
    {"Perform", &PerformHandler},
    {"Checkin", &CheckinHandler},
    {"UndoCheckouts", &UndoCheckoutsHandler},
    {"CheckOutForAdd", &CheckOutForAddHandler},
    {"ReserveForAdd", &ReserveForAddHandler},
    {"GetChangesSince", &GetChangesSinceHandler},
    {"UpdateAclFor", &UpdateAclForHandler},
    {"SetAclFor", &SetAclForHandler},
    {"GetAclFor", &GetAclForHandler},
    {"GetAuditRecordsCount", &GetAuditRecordsCountHandler},
    {"GetLastAuditId", &GetLastAuditIdHandler},
    {"GetAuditRecords", &GetAuditRecordsHandler},
    {"GetAuditRecordsById", &GetAuditRecordsByIdHandler},
    {"AddAuditRecord", &AddAuditRecordHandler},
    {"GetGlobals", &GetGlobalsHandler},
    {"SetGlobals", &SetGlobalsHandler},
    {"ClientPing", &ClientPingHandler},
    {"CreateAlias", &CreateAliasHandler},
    {"GetAliasValue", &GetAliasValueHandler},
    {"IsReadOnly", &BagHandler<&IDatastore::IsReadOnly>},
    {"IsStandalone", &BagHandler<&IDatastore::IsStandalone>},
    {"GetClusterNodes", &BagHandler<&IDatastore::GetClusterNodes>},
    {"GetReplicationLagTimes", &BagHandler<&IDatastore::GetReplicationLagTimes>},
    {"GetAPICommitTime", &BagHandler<&IDatastore::GetAPICommitTime>},
    {"SetAPICommitTime", &BagHandler<&IDatastore::SetAPICommitTime>},
    {"RegisterTransactionID", &RegisterTransactionIDHandler},
    {"ClearTransactionID", &ClearTransactionIDHandler},
    {"GetTransactionID", &BagHandler<&IDatastore::GetTransactionID>},
};

// Total bytes divided by the bytes of one row, so the count follows the table when rows are added
// or removed.
const std::size_t MethodCount = sizeof Methods / sizeof Methods[0];
// Fails the build when a row is added or lost without changing the number here; the test of these
// handlers also compares its cases with MethodCount.
static_assert(sizeof Methods / sizeof Methods[0] == 43, "the method table has 43 entries");

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
