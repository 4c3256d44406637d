/*
 * Wraps a datastore and forwards its calls, giving tests a chance to make a chosen call fail
 * first. FailNext queues an exception under a method's name; each forwarder passes its own name to
 * Trip, which throws the oldest queued fault or returns, and only then is the inner store reached.
 * Registration of transaction IDs has further controls of its own: lost requests, scripted answers
 * and lost replies. Armed faults and registration scripts sit behind separate mutexes, and neither
 * is held while the inner store works.
 */
#include "FaultInjectingDatastore.h"

#include <stdexcept>

#include "BagKeys.h"
#include "CommException.h"

namespace kxtest {

namespace {

// The names FailNext accepts. They must match the strings the forwarders give to Trip, so a new
// forwarder needs its name here as well, or its fault can't be armed.
const char* const kMethods[] = {
    "Logon",           "Logoff",           "GetGlobals",          "SetGlobals",
    "GetCurrentViewID", "GetRootObjectID", "GetObject",           "GetVersionedObjects",
    "AllocChangelist", "FreeChangelist",   "TouchChangelist",     "AdvanceChangelist",
    "SetCheckPoint",   "Perform",          "Checkin",             "UndoCheckouts",
    "CheckOutForAdd",  "GetChangesSince",  "GetAclFor",           "SetAclFor",
    "UpdateAclFor",    "GetAuditRecordsCount", "GetAuditRecords", "AddAuditRecord",
    "GetDatabaseVersion", "CleanupStaleData", "ClientPing",       "LogonAs",
    "ReserveForAdd",   "CreateAlias",      "GetAliasValue",       "IsReadOnly",
    "IsStandalone",    "GetClusterNodes",  "GetReplicationLagTimes", "GetAPICommitTime",
    "SetAPICommitTime", "GetTransactionID", "RegisterTransactionID", "ClearTransactionID",
    "GetUpdatedDatabaseVersion", "GetURL", "GetLastAuditId",      "GetAuditRecordsById",
};

}  // namespace

FaultInjectingDatastore::FaultInjectingDatastore(kstr::PolicyBroker::PolicyDB::IDatastorePtr inner)
    : m_inner(std::move(inner)) {
  // Tests the member because the parameter has been moved from by now. The forwarders rely on this
  // check and use m_inner without looking.
  if (!m_inner) throw std::invalid_argument("FaultInjectingDatastore needs a store");
}

// Faults for one method queue up in order: after two calls for "Checkin", the next two Checkin
// calls throw one each, and the third goes through. Faults for different methods don't affect each
// other's order.
void FaultInjectingDatastore::FailNext(const std::string& method, ServerException::Type type,
                                       const std::string& text) {
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  // A misspelt name would otherwise arm a fault that never fires.
  if (!known) throw std::invalid_argument("no datastore method \"" + method + "\"");
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults[method].push_back(Fault{type, text});
  // Changed under the lock along with the queues, so that it equals the number of faults in all of
  // them together.
  ++m_pending;
}

// Forgets armed faults only. Scripted registration answers, the drop and lost-answer counters, the
// read-only flag and the logon count stay as they are.
void FaultInjectingDatastore::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.clear();
  m_pending = 0;
}

// Throws the oldest fault armed for this method and uses it up, or returns if there is none.
// Forwarders call it before the inner store, so a tripped call leaves that store and the caller's
// output arguments untouched.
void FaultInjectingDatastore::Trip(const char* method) {
  // Spares the usual case, with nothing armed, the lock. Relaxed order is enough because the count
  // is only a hint here: the queues themselves are read under the mutex.
  if (m_pending.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_faults.find(method);
  // The count covers all methods, so a fault waiting for Checkin lets a Logoff get this far and
  // leave here.
  if (it == m_faults.end() || it->second.empty()) return;
  // Moved out first, since pop_front and the erase below destroy the queued element while the
  // throw still needs its type and text.
  Fault f = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) m_faults.erase(it);
  --m_pending;
  throw ServerException(f.type, f.text);
}

using kstr::Password;
using kstr::SysTime;
using FIDS = FaultInjectingDatastore;

FIDS::AuthToken FIDS::Logon(const utf8_string& name, const Password& password, PropertyBag& props) {
  // Counted before Trip, so attempts that fail by an armed fault count too. LogonAs doesn't add to
  // it.
  ++m_logons;
  Trip("Logon");
  return m_inner->Logon(name, password, props);
}
// With a fault armed, the inner store hears nothing of the logoff, so the token is as valid there
// as before.
void FIDS::Logoff(const AuthToken& token) {
  Trip("Logoff");
  m_inner->Logoff(token);
}
void FIDS::GetGlobals(const AuthToken& token, PropertyBag& out) {
  Trip("GetGlobals");
  m_inner->GetGlobals(token, out);
}
void FIDS::SetGlobals(const AuthToken& token, const PropertyBag& values) {
  Trip("SetGlobals");
  m_inner->SetGlobals(token, values);
}
FIDS::ObjectID FIDS::GetCurrentViewID(const AuthToken& token) {
  Trip("GetCurrentViewID");
  return m_inner->GetCurrentViewID(token);
}
FIDS::ObjectID FIDS::GetRootObjectID(const AuthToken& token) {
  Trip("GetRootObjectID");
  return m_inner->GetRootObjectID(token);
}
void FIDS::GetObject(const AuthToken& token, TypeID type, ObjectID id, PropertyBag& out) {
  Trip("GetObject");
  m_inner->GetObject(token, type, id, out);
}
void FIDS::GetVersionedObjects(const AuthToken& token, ObjectID view, TypeID type, PropertyBagList& out) {
  Trip("GetVersionedObjects");
  m_inner->GetVersionedObjects(token, view, type, out);
}
void FIDS::AllocChangelist(const AuthToken& token, ObjectID view, const utf8_string& description,
                           PropertyBag& out) {
  Trip("AllocChangelist");
  m_inner->AllocChangelist(token, view, description, out);
}
void FIDS::FreeChangelist(const AuthToken& token, ObjectID changelist) {
  Trip("FreeChangelist");
  m_inner->FreeChangelist(token, changelist);
}
void FIDS::TouchChangelist(const AuthToken& token, ObjectID changelist) {
  Trip("TouchChangelist");
  m_inner->TouchChangelist(token, changelist);
}
void FIDS::AdvanceChangelist(const AuthToken& token, ObjectID changelist, ObjectID view) {
  Trip("AdvanceChangelist");
  m_inner->AdvanceChangelist(token, changelist, view);
}
std::uint32_t FIDS::SetCheckPoint(const AuthToken& token, ObjectID changelist) {
  Trip("SetCheckPoint");
  return m_inner->SetCheckPoint(token, changelist);
}
void FIDS::Perform(const AuthToken& token, ObjectID changelist, const CheckoutList& references,
                   const CheckoutList& edits, const CheckoutList& deletes, CheckoutResult& result) {
  Trip("Perform");
  m_inner->Perform(token, changelist, references, edits, deletes, result);
}
// An armed fault means that nothing was checked in. To test a change that took effect but whose
// answer went missing, see the lost answers in RegisterTransactionID.
FIDS::ObjectID FIDS::Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates,
                             const ModifyList& modifies, const DeleteList& deletes) {
  Trip("Checkin");
  return m_inner->Checkin(token, changelist, creates, modifies, deletes);
}
void FIDS::UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) {
  Trip("UndoCheckouts");
  m_inner->UndoCheckouts(token, changelist, checkpoint);
}
void FIDS::CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                          std::uint32_t extID, AddResult& result) {
  Trip("CheckOutForAdd");
  m_inner->CheckOutForAdd(token, changelist, owner, type, extID, result);
}
void FIDS::GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) {
  Trip("GetChangesSince");
  m_inner->GetChangesSince(token, start, out);
}
void FIDS::GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) {
  Trip("GetAclFor");
  m_inner->GetAclFor(token, object, out);
}
void FIDS::SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) {
  Trip("SetAclFor");
  m_inner->SetAclFor(token, object, entries);
}
void FIDS::UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                        const PropertyBagList& remove) {
  Trip("UpdateAclFor");
  m_inner->UpdateAclFor(token, object, add, remove);
}
std::uint32_t FIDS::GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) {
  Trip("GetAuditRecordsCount");
  return m_inner->GetAuditRecordsCount(token, from, to);
}
void FIDS::GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to, std::uint32_t page,
                           std::uint32_t size, PropertyBagList& out) {
  Trip("GetAuditRecords");
  m_inner->GetAuditRecords(token, from, to, page, size, out);
}
void FIDS::AddAuditRecord(const AuthToken& token, const PropertyBag& record) {
  Trip("AddAuditRecord");
  m_inner->AddAuditRecord(token, record);
}
// Hands on the inner store's own reference; no copy is kept here.
const FIDS::ComponentVersion& FIDS::GetDatabaseVersion() {
  Trip("GetDatabaseVersion");
  return m_inner->GetDatabaseVersion();
}
void FIDS::CleanupStaleData(const KxTimePeriod& changelistGrace, const KxTimePeriod& viewGrace,
                            const KxTimePeriod& auditGrace) {
  Trip("CleanupStaleData");
  m_inner->CleanupStaleData(changelistGrace, viewGrace, auditGrace);
}
void FIDS::ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views, const UnitSet& changelists,
                      PropertyBagList& out) {
  Trip("ClientPing");
  m_inner->ClientPing(token, start, views, changelists, out);
}
FIDS::AuthToken FIDS::LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) {
  Trip("LogonAs");
  return m_inner->LogonAs(name, password, props);
}
void FIDS::ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                         std::uint32_t count, AddResultList& out) {
  Trip("ReserveForAdd");
  m_inner->ReserveForAdd(token, changelist, owner, type, count, out);
}
void FIDS::CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) {
  Trip("CreateAlias");
  m_inner->CreateAlias(token, value, out);
}
void FIDS::GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) {
  Trip("GetAliasValue");
  m_inner->GetAliasValue(token, alias, out);
}
void FIDS::IsReadOnly(const AuthToken& token, PropertyBag& out) {
  Trip("IsReadOnly");
  m_inner->IsReadOnly(token, out);
  // Set after the inner store has filled the bag, so that this value wins. It can only turn the
  // answer to true; with the flag off, the inner answer stands. Only this report changes: writes
  // such as Checkin are still forwarded.
  if (m_readOnly) out.Set(kstr::PolicyBroker::PolicyDB::BagKeys::kReadOnly, kstr::Any::FromBool(true));
}
void FIDS::IsStandalone(const AuthToken& token, PropertyBag& out) {
  Trip("IsStandalone");
  m_inner->IsStandalone(token, out);
}
void FIDS::GetClusterNodes(const AuthToken& token, PropertyBag& out) {
  Trip("GetClusterNodes");
  m_inner->GetClusterNodes(token, out);
}
void FIDS::GetReplicationLagTimes(const AuthToken& token, PropertyBag& out) {
  Trip("GetReplicationLagTimes");
  m_inner->GetReplicationLagTimes(token, out);
}
void FIDS::GetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  Trip("GetAPICommitTime");
  m_inner->GetAPICommitTime(token, out);
}
void FIDS::SetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  Trip("SetAPICommitTime");
  m_inner->SetAPICommitTime(token, out);
}
// Each answer serves one registration, in the order added, and stays queued while registrations
// are being dropped.
void FIDS::AnswerNextRegistration(const std::string& answer) {
  std::lock_guard<std::mutex> lock(m_answerMutex);
  m_answers.push_back(answer);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads register.
std::vector<std::string> FIDS::DroppedRegistrations() const {
  std::lock_guard<std::mutex> lock(m_answerMutex);
  return m_dropped;
}

void FIDS::GetTransactionID(const AuthToken& token, PropertyBag& out) {
  Trip("GetTransactionID");
  m_inner->GetTransactionID(token, out);
}
// The controls apply in a fixed order: armed fault, dropped request, scripted answer, inner store,
// lost reply. With one drop, one scripted answer and one lost reply set, the first call throws,
// the second returns the script, and the third registers in the inner store and then throws.
void FIDS::RegisterTransactionID(const AuthToken& token, const utf8_string& id, std::uint32_t timeoutSeconds,
                                 PropertyBag& out) {
  Trip("RegisterTransactionID");
  {
    std::lock_guard<std::mutex> lock(m_answerMutex);
    int drop = m_dropRegistrations.load();
    // Takes one from the counter without letting it fall below 0. A failed exchange reloads `drop`
    // and tries again; a successful one leaves the old value in it, so 2 is stored as 1 while
    // `drop` stays 2. Hence drop > 0 afterwards means that this call took one.
    while (drop > 0 && !m_dropRegistrations.compare_exchange_weak(drop, drop - 1)) {
    }
    if (drop > 0) {
      // The ID is noted before the throw, as the inner store never sees it.
      m_dropped.push_back(id);
      throw kstr::PolicyBroker::PolicyDB::CommException("no answer from the policy broker within 1 s");
    }
    if (!m_answers.empty()) {
      // The scripted text takes the place of a real registration: the ID doesn't reach the inner
      // store, and no lost reply is used up.
      out.Set(kstr::PolicyBroker::PolicyDB::BagKeys::kTransactionID, kstr::Any::FromText(m_answers.front()));
      m_answers.pop_front();
      return;
    }
  }
  // Outside the block above, so m_answerMutex is free and registrations can overlap in the inner
  // store.
  m_inner->RegisterTransactionID(token, id, timeoutSeconds, out);
  // Counts down like the drops, but after the inner store has returned: the registration stands
  // although the caller gets an exception. If the inner store itself throws, the counter isn't
  // touched.
  int lost = m_lostAnswers.load();
  while (lost > 0 && !m_lostAnswers.compare_exchange_weak(lost, lost - 1)) {
  }
  if (lost > 0) throw kstr::PolicyBroker::PolicyDB::CommException("the connection to the policy broker was lost");
}
// The drop, answer and lost-reply controls don't apply here; only FailNext can make this call
// fail.
void FIDS::ClearTransactionID(const AuthToken& token, const utf8_string& id, PropertyBag& out) {
  Trip("ClearTransactionID");
  m_inner->ClearTransactionID(token, id, out);
}
const FIDS::ComponentVersion& FIDS::GetUpdatedDatabaseVersion() {
  Trip("GetUpdatedDatabaseVersion");
  return m_inner->GetUpdatedDatabaseVersion();
}
FIDS::utf8_string FIDS::GetURL() {
  Trip("GetURL");
  return m_inner->GetURL();
}
std::uint32_t FIDS::GetLastAuditId(const AuthToken& token) {
  Trip("GetLastAuditId");
  return m_inner->GetLastAuditId(token);
}
// Names are matched in full, so a fault armed for "GetAuditRecords" doesn't trip this method.
void FIDS::GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                               std::uint32_t maxRecords, PropertyBagList& out) {
  Trip("GetAuditRecordsById");
  m_inner->GetAuditRecordsById(token, startId, startDate, maxRecords, out);
}

}  // namespace kxtest
