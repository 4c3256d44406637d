// The assembly lines of the update job and the primary-group pass.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASDirSvcComparatorTask.h"
#include "KxDASDirSvcWork.h"
#include "KxDASDupEmailTask.h"
#include "KxDASEvent.h"
#include "KxDASFilterEngineTask.h"
#include "KxDASGroupUsersTask.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASLDIFStorageTask.h"
#include "KxDASLogger.h"
#include "KxDASNestedGroupTask.h"
#include "KxDSLDAPRecord.h"
#include "KxUTF8String.h"
#include "Query.h"

namespace kxdas_lines {

typedef kstr::AuthHelper::Query Query;

// Creates a task, or reports that it could not be made.
template <class T, class... Args>
std::unique_ptr<T> MakeTask(const char* label, const char* eventText, Args&&... args) {
  // Only a failed allocation becomes null; another exception passes on to whoever is building the
  // line. Callers test the pointer before they link the next task to it.
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << label);
    DAS_EVENT(0x415C0001, makeWideString(std::string(eventText)));
    return nullptr;
  }
}

// The search failure rule of every pass: NotConnected always stops, Error
// only without IgnoreInvalidContexts.
bool StopsPass(KxDASLDAPWrapper::SearchResult_t result, const KxDASIniParams& params) {
  // Meant for failed searches only: callers handle Success first, as it would also give true here
  // when invalid contexts are not ignored. With IgnoreInvalidContexts on, Error gives false and
  // the pass goes on, while NotConnected still gives true.
  return result == KxDASLDAPWrapper::NotConnected || !params.IsIgnoreInvalidContexts();
}

}  // namespace kxdas_lines

// ---- common line

KxDASDirSvcWork::DirSvcAssemblyLine_t::DirSvcAssemblyLine_t(KxDASDirSvcWork& parent,
                                                            kstr::NVC::Base::KxQueuedThreadPool& pool,
                                                            KxDASDSStorage& storage)
    : m_tStorage(storage), m_tPool(pool), m_tParent(parent) {
  using kxdas_lines::MakeTask;
  // The chain is built from its end, because each task takes a pointer to the one after it; the
  // LDIF storage task is last and gets null. Each step needs the previous one to have succeeded,
  // so records will later flow filter, group users, comparator, LDIF storage.
  m_pLDIFStorageTask =
      MakeTask<KxDASLDIFStorageTask>(" LDIF storage task", " LDIF storage task", storage, pool, nullptr);
  if (m_pLDIFStorageTask)
    m_pComparatorTask = MakeTask<KxDASDirSvcComparatorTask>(" Comparator task", " Comparator task", storage, pool,
                                                            m_pLDIFStorageTask.get());
  if (m_pComparatorTask)
    m_pGroupUsersTask = MakeTask<KxDASGroupUsersTask>(" Group's user task", " Group's user task", storage, pool,
                                                      m_pComparatorTask.get());
  if (m_pGroupUsersTask)
    m_pFilterEngineTask = MakeTask<KxDASFilterEngineTask>(" Filtering task", " Filtering task", storage, pool,
                                                          m_pGroupUsersTask.get());
  // The filter task is made only if the other three were, so this one pointer stands for the whole
  // chain.
  m_bReady = m_pFilterEngineTask != nullptr;
}

// The order is spelled out because default member destruction would not follow the chain: by
// declaration order the LDIF storage task would go before the comparator that still pushes into
// it.
KxDASDirSvcWork::DirSvcAssemblyLine_t::~DirSvcAssemblyLine_t() {
  // Upstream first: a task's destructor waits for its run in progress, and
  // a running task only pushes downstream.
  m_pNestedGroupTask.reset();
  m_pDupEmailTask.reset();
  m_pFilterEngineTask.reset();
  m_pGroupUsersTask.reset();
  m_pComparatorTask.reset();
  m_pLDIFStorageTask.reset();
}

// Puts the task in front of the filter engine, so the basic chain must be ready first. A failure
// here takes back the line's readiness, and the job then drops the whole line instead of running
// it without the duplicate check.
void KxDASDirSvcWork::DirSvcAssemblyLine_t::AddDuplicateEmailTask() {
  m_pDupEmailTask = kxdas_lines::MakeTask<KxDASDupEmailTask>(" Duplicate email task", " Duplicate email task",
                                                             m_tStorage, m_tPool, m_pFilterEngineTask.get());
  if (!m_pDupEmailTask) m_bReady = false;
}

// Same rule as for the duplicate e-mail task: it needs the finished filter task as its target, and
// a failure makes the line not ready.
void KxDASDirSvcWork::DirSvcAssemblyLine_t::AddNestedGroupTask() {
  m_pNestedGroupTask = kxdas_lines::MakeTask<KxDASNestedGroupTask>(" NestedGroup task", "NestedGroup task",
                                                                   m_tStorage, m_tPool, m_pFilterEngineTask.get());
  if (!m_pNestedGroupTask) m_bReady = false;
}

// Chooses the head of the chain: the nested group task for groups or the duplicate e-mail task for
// users when present, otherwise the filter engine. A null record is the end marker; it is pushed
// on, but neither stamped nor counted.
void KxDASDirSvcWork::DirSvcAssemblyLine_t::AddRecord(KxDSLDAPRecord* record) {
  KxDASAssemblyLineTask* first = m_pFilterEngineTask.get();
  if (IsGroupAL() && m_pNestedGroupTask) first = m_pNestedGroupTask.get();
  if (!IsGroupAL() && m_pDupEmailTask) first = m_pDupEmailTask.get();
  if (!first) return;
  if (record) {
    // Stamp and count come before Push, since afterwards a task may already be working on the
    // record.
    record->Context(m_pCurrentContext);
    ++m_ulRecordsProcessed;
  }
  first->Push(record);
}

// Goes around AddRecord, so a deletion gets no current context and does not raise the processed
// count. The filter and the comparator never see it either.
bool KxDASDirSvcWork::DirSvcAssemblyLine_t::Notify(KxDSLDAPRecord* record) {
  m_pLDIFStorageTask->Push(record);
  return true;
}

// Reads a flat list in which an attribute name is followed by its values, and a DN attribute
// starts the next record. For example dn, A, mail, x, mail, y, dn, B gives two records: A with two
// mail values, handed on when the second dn arrives, and B, handed on after the loop. Items are
// removed as they are used, so after a failure the rest stay in the list.
bool KxDASDirSvcWork::DirSvcAssemblyLine_t::Notify(StringList_t& items) {
  typedef kxdas_lines::Query Query;
  DAS_LOG(KxDASLogger::eSeverityDebug,
          "Processing " << items.size() << " LDAP attributes. Started at " << KxDASNowText());
  bool result = true;
  bool first = true;
  std::string attribute;
  KxDSLDAPRecord* record = nullptr;
  // Hands the record in hand on, or gives back an empty one: no null and
  // no empty record enters the chain from here.
  auto handOn = [&] {
    if (record && !record->IsEmpty())
      AddRecord(record);
    else if (record)
      m_tStorage.DestroyRecord(record, false, true);
    record = nullptr;
  };
  while (!items.empty()) {
    if (!m_tParent.IsRunning()) {
      result = false;
      break;
    }
    const std::string& item = items.front();
    if (Query::IsAttribute(item)) {
      // Kept as a copy, because the values that follow need the name after its own item has been
      // popped.
      attribute = Query::GetValue(item);
      if (attribute == KxLDAPRecord::GetDNAttribute()) {
        // The very first DN creates nothing; its value does so in the branch below. Later ones
        // close the record in hand first. If the creation then fails, record is null and there is
        // nothing to give back after the loop.
        if (!first) {
          handOn();
          if (!(record = m_tStorage.CreateNewRecord(m_strPrimaryGroupMapKey))) {
            DAS_LOG(KxDASLogger::eSeverityError, "Failed to create a new LDAP record");
            result = false;
            break;
          }
        }
      }
      first = false;
    } else {
      // Record is null here only before the first value of the list, as each later DN has already
      // made one.
      if (!record && !(record = m_tStorage.CreateNewRecord(m_strPrimaryGroupMapKey))) {
        DAS_LOG(KxDASLogger::eSeverityError, "Failed to create a new LDAP record");
        result = false;
        break;
      }
      const bool unicode = Query::IsValueUnicode(item);
      // FormatGUID reads 16 bytes without a length test of its own, so only items of exactly this
      // size are sent to it. An objectGUID of another size is stored as it came.
      if (attribute == "objectGUID" && item.size() == 19) {
        const std::string text = FormatGUID(Query::GetValue(item));
        DAS_LOG(KxDASLogger::eSeverityDebug, "Got V: " << attribute << "[" << text << "]");
        record->AddValue(attribute, text, unicode, false, false);
      } else {
        DAS_LOG(KxDASLogger::eSeverityDebug, "Got V: " << attribute << "[" << item << "]");
        record->AddValue(attribute, Query::GetValue(item), unicode, false, false);
      }
    }
    // Item refers to the front element, so the pop has to be the last use of it.
    items.pop_front();
  }
  // No further DN follows to close the last record, so it is handed on here. After a stop or a
  // failure it may be half filled and is destroyed rather than fed.
  if (result) {
    handOn();
  } else if (record) {
    m_tStorage.DestroyRecord(record, false, true);
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Processing LDAP attributes finished at " << KxDASNowText());
  return result;
}

// Stops from the head of the chain to its end, so the source of new records is halted before the
// tasks they flow into. The job calls this with its lock held.
void KxDASDirSvcWork::DirSvcAssemblyLine_t::Stop() {
  if (m_pNestedGroupTask) m_pNestedGroupTask->Stop();
  if (m_pDupEmailTask) m_pDupEmailTask->Stop();
  if (m_pFilterEngineTask) m_pFilterEngineTask->Stop();
  if (m_pGroupUsersTask) m_pGroupUsersTask->Stop();
  if (m_pComparatorTask) m_pComparatorTask->Stop();
  if (m_pLDIFStorageTask) m_pLDIFStorageTask->Stop();
}

void KxDASDirSvcWork::DirSvcAssemblyLine_t::Insert(const std::string& key, const std::string& value) {
  if (m_pFilterEngineTask) m_pFilterEngineTask->Insert(key, value);
}

void KxDASDirSvcWork::DirSvcAssemblyLine_t::SetFilters(const KxDASLDAPForest::FilterList_t& filters) {
  if (m_pFilterEngineTask) m_pFilterEngineTask->SetFilters(filters);
}

void KxDASDirSvcWork::DirSvcAssemblyLine_t::Finalize() {
  if (m_pLDIFStorageTask) m_pLDIFStorageTask->Finalize();
}

// Joins the server name and the normalized root context without a separator, so a name of ds1 and
// a root of dc=example give ds1dc=example. The name must have been set before. Notify passes the
// key to each record it creates, so it has to be current before items arrive.
void KxDASDirSvcWork::DirSvcAssemblyLine_t::SetContextMapKey(KxDASLDAPWrapper& wrapper) {
  (void)wrapper;
  std::string root;
  KxDASLDAPWrapper::NormalizeContext(root, m_tParent.CurrentServer());
  m_strPrimaryGroupMapKey = m_strServername + root;
}

std::uint32_t KxDASDirSvcWork::DirSvcAssemblyLine_t::GetRecordsProcessed() const {
  // The nested group task keeps a count of its own, which is added to the records fed through
  // AddRecord.
  return m_ulRecordsProcessed + (m_pNestedGroupTask ? m_pNestedGroupTask->GetRecordsProcessed() : 0);
}

// Without a filter task the two output counts are left as they were, so callers should set them to
// zero first, as Report does.
std::uint32_t KxDASDirSvcWork::DirSvcAssemblyLine_t::GetRecordsFiltered(std::uint32_t& noEmail,
                                                                        std::uint32_t& badEmail) const {
  return m_pFilterEngineTask ? m_pFilterEngineTask->GetRecordsFiltered(noEmail, badEmail) : 0;
}

std::uint32_t KxDASDirSvcWork::DirSvcAssemblyLine_t::GetRecordsAdded() const {
  return m_pLDIFStorageTask ? m_pLDIFStorageTask->GetRecordsAdded() : 0;
}

std::uint32_t KxDASDirSvcWork::DirSvcAssemblyLine_t::GetRecordsDeleted() const {
  return m_pLDIFStorageTask ? m_pLDIFStorageTask->GetRecordsDeleted() : 0;
}

std::uint32_t KxDASDirSvcWork::DirSvcAssemblyLine_t::GetRecordsModified() const {
  return m_pLDIFStorageTask ? m_pLDIFStorageTask->GetRecordsModified() : 0;
}

// ---- group line

KxDASDirSvcWork::GroupDirSvcAssemblyLine_t::GroupDirSvcAssemblyLine_t(KxDASDirSvcWork& parent,
                                                                      kstr::NVC::Base::KxQueuedThreadPool& pool,
                                                                      KxDASDSStorage& storage)
    : DirSvcAssemblyLine_t(parent, pool, storage) {
  // The readiness test comes first because the added task links to the filter engine, which may
  // not have been made.
  if (IsReady() && parent.GetIniParameters().IsEnableNestedGroup()) AddNestedGroupTask();
}

void KxDASDirSvcWork::GroupDirSvcAssemblyLine_t::AddRecord(KxDSLDAPRecord* record) {
  if (record) {
    record->AddValue(KxLDAPRecord::GetObjectClassAttribute(), KxLDAPRecord::GetGroupValue(), false, false, false);
    KxDASNestedGroupTask* nested = NestedGroupTask();
    if (nested && nested->IsExistingOrSave(record)) {
      // Found through nesting before it was read here: it went down the
      // chain once already.
      DAS_LOG(KxDASLogger::eSeverityDebug, "GroupDirSvcAssemblyLine_t::AddRecord-> existing." << record->GetDN());
      // The record never enters the chain, so it must be given back here. Returning early also
      // keeps it out of the processed count.
      Storage().DestroyRecord(record, false, true);
      return;
    }
  }
  DirSvcAssemblyLine_t::AddRecord(record);
}

bool KxDASDirSvcWork::GroupDirSvcAssemblyLine_t::GetRecords(const KxDASLDAPForest::ContextList_t& contexts,
                                                            const KxDASLDAPForest::ContextListMap_t& excluded,
                                                            const KxDASLDAPForest::ContextConstList_t& excludedGroups,
                                                            KxDASLDAPWrapper& wrapper, const StringSet_t& attributes,
                                                            const std::string* sunBase) {
  KxDASGroupUsersTask* groupUsers = GroupUsersTask();
  if (!groupUsers) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Unexpected NULL values for group processing routine.");
    return false;
  }
  if (sunBase) {
    groupUsers->SetContexts(&contexts, &excluded, &excludedGroups, true);
    // One search covers the whole directory here, so its records belong to no single include
    // context.
    SetCurrentContext(nullptr);
    StringList_t list;
    wrapper.GetGroups(*sunBase, SCOPE_SUBTREE, attributes, nullptr, list, this);
    Notify(list);
    return true;
  }
  groupUsers->SetContexts(&contexts, &excluded, &excludedGroups, false);
  // The nested group task gets the connection and its field list before the first record is fed,
  // because AddRecord consults that task for each group.
  if (KxDASNestedGroupTask* nested = NestedGroupTask()) {
    StringSet_t fields = attributes;
    fields.insert(KxLDAPRecord::GetGroupMembershipAttribute());
    nested->SetLDAPWrapperAndIncludeFields(&wrapper, fields);
  }
  const KxDASIniParams& params = Parent().GetIniParameters();
  for (const KxDASContext* context : contexts) {
    StringList_t list;
    // A fresh copy for each context, so the caller's set stays unchanged.
    StringSet_t fields = attributes;
    SetCurrentContext(context);
    SetContextMapKey(wrapper);
    // When called from ProcessServer the set already holds the NTLM identity attribute, so the
    // second condition is true and the membership is read even for contexts that do not include
    // users.
    if (context->IncludeUsers() || !fields.empty()) fields.insert(KxLDAPRecord::GetGroupMembershipAttribute());
    const std::string* filter = context->UseCustomFilters() ? &context->GroupFilter() : nullptr;
    const KxDASLDAPWrapper::SearchResult_t result =
        wrapper.GetGroups(context->Context(), context->GroupScope(), fields, filter, list, this);
    if (result != KxDASLDAPWrapper::Success) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Failed to process context: [" << context->Context() << "] for groups.");
      // A tolerated failure does not skip the Notify below: whatever the search left in the list
      // still becomes records. With three contexts, an ignored Error in the second still lets the
      // third be read, and the method can return true.
      if (kxdas_lines::StopsPass(result, params)) {
        DAS_LOG(KxDASLogger::eSeverityDebug, "Stopped processing contexts.");
        return false;
      }
    }
    if (!Parent().IsRunning() || !Notify(list)) return false;
  }
  return true;
}

// ---- user line

KxDASDirSvcWork::UserDirSvcAssemblyLine_t::UserDirSvcAssemblyLine_t(KxDASDirSvcWork& parent,
                                                                    kstr::NVC::Base::KxQueuedThreadPool& pool,
                                                                    KxDASDSStorage& storage)
    : DirSvcAssemblyLine_t(parent, pool, storage) {
  if (IsReady() && parent.GetIniParameters().IsDropDuplicateEmail()) AddDuplicateEmailTask();
}

void KxDASDirSvcWork::UserDirSvcAssemblyLine_t::AddRecord(KxDSLDAPRecord* record) {
  // The end marker arrives here as null and has to pass through without an attribute.
  if (record)
    record->AddValue(KxLDAPRecord::GetObjectClassAttribute(), KxLDAPRecord::GetUserValue(), false, false, false);
  DirSvcAssemblyLine_t::AddRecord(record);
}

bool KxDASDirSvcWork::UserDirSvcAssemblyLine_t::Write(KxDSFile&) const { return false; }

// Takes one table entry: first the user's DN, then the context ID as text. m_bEmpty makes only the
// first value of an entry count, and Process sets it again for the next entry.
bool KxDASDirSvcWork::UserDirSvcAssemblyLine_t::Read(KxDSFile& file) {
  if (!m_bEmpty) return true;  // a further value of the same entry
  if (!file.Read(m_strDN)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read referenced user DN from hash table.");
    return false;
  }
  std::string id;
  if (!file.Read(id)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read referenced user Context ID.");
    return false;
  }
  // Text that is not a number also gives 0, which means no context and no filter; the
  // primary-group pass stores its users with 0. Other IDs count from 1: with three contexts, 3
  // selects index 2, while 4 is out of range.
  long contextID = std::strtol(id.c_str(), nullptr, 10);
  m_strDNFilter.clear();
  if (contextID != 0) {
    const KxDASLDAPForest* forest = Parent().GetCurrentForest();
    const std::size_t count = forest ? const_cast<KxDASLDAPForest*>(forest)->Contexts().size() : 0;
    if (contextID < 0 || static_cast<std::size_t>(contextID) > count) {
      // Not expected (the IDs are positions in this list): fetched unfiltered.
      DAS_LOG(KxDASLogger::eSeverityWarning, "Referenced user context ID " << id << " is out of range");
      contextID = 0;
    } else {
      m_strDNFilter = const_cast<KxDASLDAPForest*>(forest)->Contexts()[contextID - 1]->UserFilter();
    }
  }
  m_bEmpty = false;
  return true;
}

bool KxDASDirSvcWork::UserDirSvcAssemblyLine_t::Process() {
  if (!m_pIncludeFields || !m_pWrapper) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected NULL values for referenced user processing routine.");
    return false;
  }
  if (m_bEmpty) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected empty DN for referenced user processing routine.");
    return false;
  }
  // Reset before the search, so that the next Read takes a new DN even if this search fails.
  m_bEmpty = true;
  StringList_t list;
  const KxDASLDAPWrapper::SearchResult_t result = m_pWrapper->GetUsers(
      m_strDN, SCOPE_NONE, *m_pIncludeFields, m_strDNFilter.empty() ? nullptr : &m_strDNFilter, list, this);
  if (result == KxDASLDAPWrapper::Success) return Notify(list) && Parent().IsRunning();
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to get LDAP records in referenced user processing routine.");
  if (!kxdas_lines::StopsPass(result, Parent().GetIniParameters())) return Parent().IsRunning();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Stopped processing users.");
  return false;
}

// Works in three passes whose order matters. The primary-group pass adds users to the referenced
// users table, the second pass fetches the users in that table, and the last one searches each
// include context. A failure in the first two is logged and the work goes on; a failure in the
// last can end the method with false.
bool KxDASDirSvcWork::UserDirSvcAssemblyLine_t::GetRecords(const KxDASLDAPForest::ContextList_t& contexts,
                                                           const KxDASLDAPForest::ContextListMap_t& excluded,
                                                           const KxDASLDAPForest::ContextConstList_t& excludedGroups,
                                                           KxDASLDAPWrapper& wrapper, const StringSet_t& attributes,
                                                           const std::string* sunBase) {
  KxDASGroupUsersTask* groupUsers = GroupUsersTask();
  if (!groupUsers) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Unexpected NULL values for user processing routine.");
    return false;
  }
  const bool sun = sunBase != nullptr;
  // The include contexts are set for the first pass because its Notify asks IsIncluded about each
  // user found.
  groupUsers->SetContexts(&contexts, &excluded, nullptr, sun);
  if (KxHashTableStorage* primary = groupUsers->GetGroupUsersContextHT(false)) {
    PrimaryGroupProcessor_t processor(*this);
    // The primary-group processor accepts nothing but DNs and rejects a list that has another
    // attribute in it.
    const StringSet_t dnOnly = {KxLDAPRecord::GetDNAttribute()};
    m_pIncludeFields = &dnOnly;
    m_pWrapper = &wrapper;
    if (!primary->Process(processor)) DAS_LOG(KxDASLogger::eSeverityError, "Failed to process referenced users");
    // The pointer refers to dnOnly, which ends with this block, so it must not stay set.
    m_pIncludeFields = nullptr;
  }
  groupUsers->SetContexts(nullptr, &excluded, &excludedGroups, sun);
  if (KxHashTableStorage* referenced = groupUsers->GetGroupUsersHT(false)) {
    m_pWrapper = &wrapper;
    m_pIncludeFields = &attributes;
    // Clears what an earlier interrupted pass may have left, as Read would otherwise ignore the
    // first entry.
    m_bEmpty = true;
    if (!referenced->Process(*this)) DAS_LOG(KxDASLogger::eSeverityError, "Failed to process referenced users");
  }

  bool result = true;
  const KxDASIniParams& params = Parent().GetIniParameters();
  for (const KxDASContext* context : contexts) {
    SetCurrentContext(context);
    SetContextMapKey(wrapper);
    StringList_t list;
    const std::string* filter = context->UseCustomFilters() ? &context->UserFilter() : nullptr;
    const KxDASLDAPWrapper::SearchResult_t search =
        wrapper.GetUsers(context->Context(), context->UserScope(), attributes, filter, list, this);
    if (search != KxDASLDAPWrapper::Success) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Failed to process context: [" << context->Context() << "] for users.");
      if (kxdas_lines::StopsPass(search, params)) {
        DAS_LOG(KxDASLogger::eSeverityDebug, "Stopped processing contexts.");
        // Leaves the loop instead of returning, so that the end marker below is still sent.
        result = false;
        break;
      }
    }
    if (!Parent().IsRunning() || !Notify(list)) {
      result = false;
      break;
    }
  }
  // The end marker also after a failed pass: the duplicate e-mail task
  // holds records back until it comes, and the job waits for them.
  SetCurrentContext(nullptr);
  if (HasDupEmailTask()) AddRecord(nullptr);
  return result;
}

// ---- primary-group pass

bool KxDASDirSvcWork::PrimaryGroupProcessor_t::Write(KxDSFile&) const { return false; }

// These entries hold the primary group ID first and then the root context to search. DN and filter
// are written into the user line's own fields, which the later referenced users pass overwrites.
bool KxDASDirSvcWork::PrimaryGroupProcessor_t::Read(KxDSFile& file) {
  if (!m_bEmpty) return true;
  std::string id;
  if (!file.Read(id)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read primary group id from hash table.");
    return false;
  }
  if (!file.Read(m_tRef.m_strDN)) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to read root context from hash table.");
    return false;
  }
  DAS_LOG(KxDASLogger::eSeverityDebug, "Going to query users for primary group " << id);
  // An ID of 513 gives (&(objectCategory=person)(objectclass=user)(primaryGroupId=513)).
  m_tRef.m_strDNFilter = "(&(objectCategory=person)(objectclass=user)(primaryGroupId=" + id + "))";
  m_bEmpty = false;
  return true;
}

bool KxDASDirSvcWork::PrimaryGroupProcessor_t::Process() {
  if (!m_tRef.m_pIncludeFields || !m_tRef.m_pWrapper) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected NULL values for primary group user processing routine.");
    return false;
  }
  if (m_bEmpty) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected empty DN for primary group user processing routine.");
    return false;
  }
  if (m_tRef.m_strDNFilter.empty()) {
    DAS_LOG(KxDASLogger::eSeverityError, "Unexpected empty DN filter for primary group user processing routine.");
    return false;
  }
  m_bEmpty = true;
  m_tRef.SetContextMapKey(*m_tRef.m_pWrapper);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Retrieving users for [" << m_tRef.m_strDN << "]");
  DAS_LOG(KxDASLogger::eSeverityDebug, "PrimaryGroupmapKey is " << m_tRef.GetPrimaryGroupmapKey());
  StringList_t list;
  // This processor, not the user line, is the callback, so the users found go into the table and
  // no record enters the chain in this pass.
  const KxDASLDAPWrapper::SearchResult_t result = m_tRef.m_pWrapper->GetUsers(
      m_tRef.m_strDN, SCOPE_SUBTREE, *m_tRef.m_pIncludeFields, &m_tRef.m_strDNFilter, list, this);
  if (result == KxDASLDAPWrapper::Success) return Notify(list) && m_tRef.Parent().IsRunning();
  DAS_LOG(KxDASLogger::eSeverityError, "Failed to get LDAP records in referenced user processing routine.");
  if (!kxdas_lines::StopsPass(result, m_tRef.Parent().GetIniParameters())) return m_tRef.Parent().IsRunning();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Stopped processing users.");
  return false;
}

// Accepts only strict pairs of a DN attribute and one value. The list dn, A, dn, B passes, but dn,
// A, B fails at B because the flag was cleared after A. An empty list returns before the table is
// asked for, so it creates none.
bool KxDASDirSvcWork::PrimaryGroupProcessor_t::Notify(StringList_t& items) {
  typedef kxdas_lines::Query Query;
  if (items.empty()) return true;
  KxHashTableStorage* table = m_tRef.GroupUsersTask()->GetGroupUsersHT(true);
  if (!table) {
    DAS_LOG(KxDASLogger::eSeverityError, "Failed to create group users hash table");
    return false;
  }
  // The helper is given a pointer to this string, so it is static and stays valid. The user line's
  // Read later takes the 0 as no context filter.
  static const std::string zero = "0";
  KxDASGroupUsersTask::SunHTHelper helper(&zero);
  bool dnReceived = false;
  while (!items.empty()) {
    if (!m_tRef.Parent().IsRunning()) return false;
    const std::string& item = items.front();
    if (Query::IsAttribute(item)) {
      if (dnReceived || Query::GetValue(item) != KxLDAPRecord::GetDNAttribute()) {
        DAS_LOG(KxDASLogger::eSeverityError, "Unexpected attribute " << item << " received");
        return false;
      }
      dnReceived = true;
    } else {
      if (!dnReceived) {
        DAS_LOG(KxDASLogger::eSeverityError, "Unexpected data " << item << " received");
        return false;
      }
      const std::string dn = Query::GetValue(item);
      std::string report = "Found user " + dn;
      const KxDASContext* context = nullptr;
      // A user covered by an include context is found again by the context pass, so storing the DN
      // here would fetch that user twice. The word excluded in the log means left out of this
      // table, not out of the synchronization.
      if (m_tRef.GroupUsersTask()->IsIncluded(dn, true, &context)) {
        report += ". User excluded";
      } else {
        report += ". User included";
        if (!table->Insert(dn, helper)) {
          DAS_LOG(KxDASLogger::eSeverityError, "Failed to store user DN " << item << " into hash table");
          return false;
        }
      }
      DAS_LOG(KxDASLogger::eSeverityDebug, report);
      dnReceived = false;
    }
    items.pop_front();
  }
  return true;
}
