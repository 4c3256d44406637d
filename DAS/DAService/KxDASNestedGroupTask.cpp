/*
 * Expands each group that comes down the line into the groups nested in it. Run takes a queued
 * record, ProcessNestedGroups searches the directory for it, and the flat list of attributes that
 * comes back is cut into records by Notify(StringList_t&). AddRecord then lets a record through
 * only if its DN is new to the hash table, and Notify(KxDSLDAPRecord*) pushes it to the next task.
 * Two locks are in play: the task's mutex covers the wrapper and field set, the table's own lock
 * covers the DNs.
 */
#include "KxDASNestedGroupTask.h"

#include <cstdio>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASDirSvc.h"
#include "KxDASEvent.h"
#include "KxDASGroupUsersTask.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"
#include "KxHashTableStorage.h"
#include "KxUTF8String.h"
#include "Query.h"

namespace kxdas_nestedgroup {

// Stored as the value of each DN. The lookups here use only whether the DN is found.
const std::string cstrGroupMark = "group";
// Inclusive limit: a DN of 1024 bytes is registered, one of 1025 is refused by SaveLocked.
const std::size_t kMaxDN = 1024;

// Holds a table's lock for a scope.
class TableLock {
 public:
  explicit TableLock(KxHashTableStorage& table) : m_table(table) { m_table.Lock(); }
  ~TableLock() { m_table.Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  KxHashTableStorage& m_table;
};

// Plain range tests, because the standard isxdigit is undefined for a negative char, which a byte
// above 0x7F can be.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace kxdas_nestedgroup

KxDASNestedGroupTask::KxDASNestedGroupTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                           KxDASAssemblyLineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Nested Group task is created");
  // The table is opened before Start, so that work finds the pointer already settled. With the
  // option off it stays null, and the table methods then answer false.
  if (rStorage.GetConfig().GetIniParams().IsEnableNestedGroup()) GetNestedGroupHT(true);
  Start();
}

KxDASNestedGroupTask::~KxDASNestedGroupTask() {
  // Retire comes first, so that the table is released only after the task has been retired.
  Retire();
  KxHashTableStorage::Release(m_pNestedGroup);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Nested Group task is destroyed");
}

void KxDASNestedGroupTask::Stop() {
  KxDASAssemblyLineTask::Stop();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Nested Group task is stopped");
}

// Opens the table on the first successful call and returns the same pointer afterwards, whatever
// bCreate says. Takes no lock itself. With bCreate false, a table that cannot be opened gives null
// without any message.
KxHashTableStorage* KxDASNestedGroupTask::GetNestedGroupHT(bool bCreate) {
  if (m_pNestedGroup) return m_pNestedGroup;
  char name[64];
  // The object's address tells one task's file from another's: 0x1a2b3c4d gives
  // "/ngroup_1a2b3c4d.dat". Even 16 hex digits need only 29 bytes with the NUL.
  std::snprintf(name, sizeof name, "/ngroup_%08lx.dat", reinterpret_cast<unsigned long>(this));
  m_pNestedGroup = KxHashTableStorage::GetInstance(Storage().GetTempFolder() + name, bCreate ? 200003 : 0, true);
  if (!m_pNestedGroup && bCreate) {
    // Logged as fatal, which puts the shared logger into the state that Reset does not clear.
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << "nested group hash table.");
    DAS_EVENT(0x415C0001, makeWideString(std::string(" nested group hash table.")));
  }
  return m_pNestedGroup;
}

void KxDASNestedGroupTask::SetLDAPWrapperAndIncludeFields(KxDASLDAPWrapper* pWrapper, StringSet_t tIncludeFields) {
  // ProcessNestedGroups copies both members under this same mutex, so it sees a matching pair. The
  // wrapper is only borrowed; the destructor does not free it.
  std::lock_guard<KxMutex> lock(Mutex());
  m_ptWrapper = pWrapper;
  m_IncludeFields = std::move(tIncludeFields);
}

// The caller holds the table's lock. A user record, or one without a DN, is reported as not
// existing.
bool KxDASNestedGroupTask::IsExistingLocked(KxDSLDAPRecord* pRecord) {
  if (!pRecord->HasDN() || !m_pNestedGroup || pRecord->IsUser()) return false;
  KxDASGroupUsersTask::SunHTHelper helper;
  return m_pNestedGroup->Lookup(pRecord->GetDN(), helper);
}

// The caller holds the table's lock. True means that this call registered the DN; false covers a
// known DN, a user, an empty or overlong DN and a failed insert alike.
bool KxDASNestedGroupTask::SaveLocked(KxDSLDAPRecord* pRecord) {
  const std::string& dn = pRecord->GetDN();
  if (!m_pNestedGroup || pRecord->IsUser() || dn.empty() || dn.size() > kxdas_nestedgroup::kMaxDN) return false;
  KxDASGroupUsersTask::SunHTHelper probe;
  if (m_pNestedGroup->Lookup(dn, probe)) return false;
  KxDASGroupUsersTask::SunHTHelper helper(&kxdas_nestedgroup::cstrGroupMark);
  return m_pNestedGroup->Insert(dn, helper);
}

bool KxDASNestedGroupTask::IsExistingRecord(KxDSLDAPRecord* pRecord) {
  // Tested before locking, because TableLock dereferences the table.
  if (!m_pNestedGroup) return false;
  kxdas_nestedgroup::TableLock lock(*m_pNestedGroup);
  return IsExistingLocked(pRecord);
}

bool KxDASNestedGroupTask::SaveGroupDNToHashtable(KxDSLDAPRecord* pRecord) {
  if (!m_pNestedGroup) return false;
  kxdas_nestedgroup::TableLock lock(*m_pNestedGroup);
  return SaveLocked(pRecord);
}

bool KxDASNestedGroupTask::IsExistingOrSave(KxDSLDAPRecord* pRecord) {
  if (!m_pNestedGroup) return false;
  kxdas_nestedgroup::TableLock lock(*m_pNestedGroup);
  // Lookup and insert share one hold of the lock. With two separate calls, another thread could
  // register the same DN in between and both would take it for new.
  if (IsExistingLocked(pRecord)) return true;
  // The result is dropped on purpose of the contract: a group that cannot be registered is
  // answered like a new one, so the caller still passes it on.
  SaveLocked(pRecord);
  return false;
}

// Takes over the record: it is either passed on through Notify or destroyed here, and the caller
// must not touch it afterwards.
void KxDASNestedGroupTask::AddRecord(KxDSLDAPRecord* pRecord) {
  if (!pRecord) return;
  pRecord->AddValue(KxLDAPRecord::GetObjectClassAttribute(), KxLDAPRecord::GetGroupValue(), false, false, false);
  pRecord->AddValue("KxNestedGroup", "true", false, false, false);
  // A nested group gets the context of the group being expanded, which ProcessNestedGroups sets
  // before it searches.
  pRecord->Context(m_pCurrentContext);
  // Decided under the table's lock, but acted on after the lock is released, so that no push
  // happens while holding it. Without a table it stays false and the record is destroyed.
  bool fresh = false;
  if (m_pNestedGroup) {
    kxdas_nestedgroup::TableLock lock(*m_pNestedGroup);
    fresh = !IsExistingLocked(pRecord) && SaveLocked(pRecord);
  }
  if (fresh) {
    const std::string dn = pRecord->GetDN();  // the record is the next task's once pushed
    if (Notify(pRecord)) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "KxDASNestedGroupTask::AddRecord " << dn);
      return;
    }
  }
  // Also reached when Notify refuses the record because the task is no longer running. The DN has
  // to be logged before the record is destroyed.
  DAS_LOG(KxDASLogger::eSeverityDebug, "Delete existing record: " << pRecord->GetDN());
  Storage().DestroyRecord(pRecord, false, true);
}

// False means that the task is not running and the record still belongs to the caller. True means
// that it was pushed on, or given back when there is no next task.
bool KxDASNestedGroupTask::Notify(KxDSLDAPRecord* pRecord) {
  if (!IsRunning()) return false;
  if (pRecord) {
    ++m_ulRecordsProcessed;  // before the push: the line reads it once the storage drained
    if (NextTask())
      NextTask()->Push(pRecord);
    else
      GiveBack(pRecord);
  }
  return true;
}

// The list is a run of marked attribute names, each followed by its values, and a DN name starts
// the next record. For dn, X, cn, Y, dn, Z, the first dn only sets the attribute, X creates a
// record, Y joins it, and the second dn hands that record to AddRecord and opens another for Z.
// Items are removed as they are consumed, so an early exit leaves the rest in the list.
bool KxDASNestedGroupTask::Notify(StringList_t& rData) {
  typedef kstr::AuthHelper::Query Query;
  DAS_LOG(KxDASLogger::eSeverityDebug, "KxDASNestedGroupTask Processing " << rData.size()
                                                                          << " LDAP attributes. Started at "
                                                                          << KxDASNowText());
  bool result = true;
  bool first = true;
  std::string attribute;
  KxDSLDAPRecord* record = nullptr;
  while (!rData.empty()) {
    if (!IsRunning()) {
      result = false;
      break;
    }
    const std::string& item = rData.front();
    if (Query::IsAttribute(item)) {
      attribute = Query::GetValue(item);
      if (attribute == KxLDAPRecord::GetDNAttribute() && !first) {
        AddRecord(record);
        // Replaces the pointer at once, since AddRecord has given the old record away. If creation
        // fails the pointer is null, and the cleanup after the loop has nothing to destroy twice.
        record = Storage().CreateNewRecord("");
        if (!record) {
          DAS_LOG(KxDASLogger::eSeverityError, "Failed to create a new LDAP record");
          result = false;
          break;
        }
      }
      first = false;
    } else {
      if (!record && !(record = Storage().CreateNewRecord(""))) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to create a new LDAP record");
        result = false;
        break;
      }
      DAS_LOG(KxDASLogger::eSeverityDebug, "Got V: " << attribute << "[" << item << "]");
      record->AddValue(attribute, Query::GetValue(item), Query::IsValueUnicode(item), false, false);
    }
    // Last in the pass, because item refers to the front element.
    rData.pop_front();
  }
  // No DN name follows the last record, so it is handed over here.
  if (result && record && !record->IsEmpty()) {
    AddRecord(record);
  } else if (record) {
    Storage().DestroyRecord(record, false, true);  // nobody else would give it back
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Processing LDAP attributes finished at " << KxDASNowText());
  return result;
}

bool KxDASNestedGroupTask::ProcessNestedGroups(KxDSLDAPRecord* pRecord, const KxDASContext* pContext) {
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "ProcessNestedGroup: " << pRecord->GetDN() << " with Context:" << pContext->Context());
  // Set before the search, because GetGroups gets this task as its callback and AddRecord reads
  // the context.
  m_pCurrentContext = pContext;
  KxDASLDAPWrapper* wrapper = nullptr;
  StringSet_t fields;
  {
    // Copied out so that the mutex is not held during the directory search.
    std::lock_guard<KxMutex> lock(Mutex());
    wrapper = m_ptWrapper;
    fields = m_IncludeFields;
  }
  if (fields.empty() || !wrapper) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected NULL values for nestedgroup processing routine.");
    return false;
  }
  std::string dn = pRecord->GetDN();
  // Unescaped, a parenthesis or asterisk in the DN would be read as filter syntax.
  escapeString(dn);
  const std::string filter = "(&(objectCategory=Group)(sAMAccountName=*)(memberOf:1.2.840.113556.1.4.1941:=" + dn + "))";
  std::string root;
  // The search starts at the directory root rather than the group's own context, so nested groups
  // elsewhere in the tree are found too.
  KxDASLDAPWrapper::ExtractRoot(pContext->Context(), root);
  StringList_t records;
  const KxDASLDAPWrapper::SearchResult_t result =
      wrapper->GetGroups(root, SCOPE_SUBTREE, fields, &filter, records, this);
  if (result != KxDASLDAPWrapper::Success) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Failed to process record: [" << pRecord->GetDN() << "] for nested groups.");
    // Only a lost connection gives up here. After other failures, whatever is in the list is still
    // processed below.
    if (result == KxDASLDAPWrapper::NotConnected) return false;
  }
  if (!IsRunning()) return false;
  return Notify(records);
}

void KxDASNestedGroupTask::Run() {
  RunBatch([this](void* item) {
    auto* record = static_cast<KxDSLDAPRecord*>(item);
    // Expansion comes before the push, since the record belongs to the next task once pushed. A
    // failure is only logged: the group itself still goes on, as do users and groups without a
    // context, which are not expanded.
    if (!record->IsUser() && record->Context() && !ProcessNestedGroups(record, record->Context()))
      DAS_LOG(KxDASLogger::eSeverityError, "Failed to process nested group for record [" << record->GetDN() << "].");
    if (NextTask())
      NextTask()->Push(record);
    else
      GiveBack(record);
    return true;
  });
}

void KxDASNestedGroupTask::escapeString(std::string& str) {
  if (str.empty()) return;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // No input byte yields more than three output characters.
  out.reserve(str.size() * 3 + 1);
  // Takes an unsigned char so that both digit indexes stay within 0 to 15: 0xE9 gives digits[14]
  // and digits[9], "\e9".
  auto put = [&](unsigned char c) {
    out += '\\';
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  std::size_t i = 0;
  while (i < str.size()) {
    const char c = str[i];
    if (c != '\\') {
      put(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    // A backslash with nothing after it is dropped, and what was encoded before it is kept.
    if (i + 1 == str.size()) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "escapeString got bad input [" << str << "]");
      break;
    }
    const char next = str[i + 1];
    // A space counts as escaped only at the very end of the string. For "\," the backslash is
    // skipped here and the comma becomes "\2c" on the next pass.
    if (next == ',' || next == '"' || next == '\\' || next == '#' || (next == ' ' && i + 2 == str.size())) {
      ++i;  // the escaped byte is looked at afresh
      continue;
    }
    // A hex pair already has the form a filter needs, so it is copied with its letter case: "\2C"
    // stays "\2C".
    if (i + 2 < str.size() && kxdas_nestedgroup::IsHex(next) && kxdas_nestedgroup::IsHex(str[i + 2])) {
      out.append(str, i, 3);
      i += 3;
      continue;
    }
    // Any other backslash stands for itself: "\z" becomes "\5c" and then "\7a".
    put(static_cast<unsigned char>(c));
    ++i;
  }
  str = std::move(out);
}
