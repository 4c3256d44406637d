/*
 * Decides which records stay on the line by comparing their DNs with the include and exclude
 * contexts, and collects group data in hash tables for use with user records. Run passes each
 * record to Handle, which asks CheckDepends, then indexes a group or completes a user before
 * pushing the record on or destroying it. A group must be handled before its users, since Save
 * finds only what Load has inserted. SetContexts must come before a table is opened, because the
 * exclusion map's address is part of the file name.
 */
#include "KxDASGroupUsersTask.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASDSStorage.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLDAPWrapper.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"
#include "KxUTF8String.h"
#include "Query.h"

namespace kxdas_groupusers {

typedef kstr::AuthHelper::Query Query;

// A stored value as a key: marked Base64 values are unmarked and decoded.
std::string KeyOf(const std::string& value) {
  if (!Query::IsValueUnicode(value)) return value;
  return KxLDAPRecord::LDAPValue(Query::GetValue(value), true).Decoded();
}

// The DN as the record stores it, marked when Base64.
std::string MarkedDN(const KxDSLDAPRecord& record) {
  const KxLDAPRecord::LDAPValue& dn = record.DN();
  return dn.IsBase64() ? Query::MarkUnicode(dn.Value(), true) : dn.Value();
}

}  // namespace kxdas_groupusers

bool KxDASGroupUsersTask::SunHTHelper::Write(KxDSFile& file) const {
  // Only a pointer is held, so the string must live until the insert is done. A helper without
  // one, as Save uses for its lookup, reports failure here.
  return m_pstrWriteValue && file.Write(*m_pstrWriteValue);
}

bool KxDASGroupUsersTask::SunHTHelper::Read(KxDSFile& file) {
  std::string value;
  if (!file.Read(value)) return false;
  // Values accumulate over repeated reads, and equal ones collapse into one.
  m_tReadValues.insert(value);
  return true;
}

bool KxDASGroupUsersTask::SunHTHelper::Load(KxHashTableStorage* pStorage, const KxDSLDAPRecord* pRecord,
                                            const std::string& strField) {
  const KxLDAPRecord::LDAPValue& dn = pRecord->DN();
  const std::string group = dn.IsBase64() ? kxdas_groupusers::Query::MarkUnicode(dn.Decoded(), true) : dn.Value();
  StringSet_t members;
  pRecord->GetAttributeValues(strField, members);
  SunHTHelper helper(&group);
  // Stops at the first failed insert; the members before it stay indexed.
  for (const std::string& member : members)
    if (!pStorage->Insert(member, helper)) return false;
  return true;
}

bool KxDASGroupUsersTask::SunHTHelper::Save(KxHashTableStorage* pStorage, KxDSLDAPRecord* pRecord,
                                            const std::string& strField) {
  SunHTHelper helper;
  // A user without an entry belongs to no indexed group, which is not a failure; the record stays
  // as it was.
  if (!pStorage->Lookup(kxdas_groupusers::MarkedDN(*pRecord), helper)) return true;
  for (const std::string& group : helper.Values()) {
    // The mark is meant for the table only: it is taken off, and AddValue's third argument tells
    // that it was there.
    if (kxdas_groupusers::Query::IsValueUnicode(group))
      pRecord->AddValue(strField, kxdas_groupusers::Query::GetValue(group), true, false, false);
    else
      pRecord->AddValue(strField, group, false, false, false);
  }
  return true;
}

KxDASGroupUsersTask::KxDASGroupUsersTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                         KxDASAssemblyLineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Group's users task is created");
  Start();
}

KxDASGroupUsersTask::~KxDASGroupUsersTask() {
  // Runs use the tables, so this precedes the three releases.
  Retire();
  KxHashTableStorage::Release(m_pSunSetHT);
  KxHashTableStorage::Release(m_pGroupUsersHT);
  KxHashTableStorage::Release(m_pGroupUsersCtxHT);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Group's users task is destroyed");
}

void KxDASGroupUsersTask::Stop() {
  KxDASAssemblyLineTask::Stop();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Group's users task is stopped");
}

std::string KxDASGroupUsersTask::TableName(const char* format) const {
  char name[64];
  // Two tasks share a table only if they use the same map and the same format. For address 0x1234,
  // %08lx gives 00001234, while %8lx pads with four blanks instead of zeros.
  std::snprintf(name, sizeof name, format, reinterpret_cast<unsigned long>(m_pContextsExclude));
  return Storage().GetTempFolder() + name;
}

void KxDASGroupUsersTask::SetContexts(const KxDASLDAPForest::ContextList_t* pInclude,
                                      const KxDASLDAPForest::ContextListMap_t* pExclude,
                                      const KxDASLDAPForest::ContextConstList_t* pExcludeGroup, bool bSunSet) {
  std::lock_guard<KxMutex> lock(Mutex());
  m_pContexts = pInclude;
  m_pContextsExclude = pExclude;
  m_pContextsExcludeGroup = pExcludeGroup;
  // Opened at most once: a later call with another map keeps the table already open.
  if (bSunSet && !m_pSunSetHT) {
    m_pSunSetHT = KxHashTableStorage::GetInstance(TableName("/sunsetht_%08lx.dat"), 200003, false);
    if (!m_pSunSetHT) {
      // The pointer stays null after a failure, and Handle then skips both Load and Save.
      DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << " groups membership hash table.");
      DAS_EVENT(0x415C0001, makeWideString(std::string(" groups membership hash table.")));
    }
  }
}

// The first argument is a reference to the member, so a table once opened is remembered and
// returned whatever bCreate says. A null result is not final: the next call tries again.
KxHashTableStorage* KxDASGroupUsersTask::GetTable(KxHashTableStorage*& table, const char* format, const char* label,
                                                  bool bCreate) {
  if (table) return table;
  table = KxHashTableStorage::GetInstance(TableName(format), bCreate ? 200003 : 0, true);
  if (!table && bCreate) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << label);
    DAS_EVENT(0x415C0001, makeWideString(std::string(" ") + label));
  }
  return table;
}

KxHashTableStorage* KxDASGroupUsersTask::GetGroupUsersHT(bool bCreate) {
  return GetTable(m_pGroupUsersHT, "/grpusr%8lx.dat", "group users hash table.", bCreate);
}

KxHashTableStorage* KxDASGroupUsersTask::GetGroupUsersContextHT(bool bCreate) {
  return GetTable(m_pGroupUsersCtxHT, "/grpusrctx%8lx.dat", "group users root context hash table.", bCreate);
}

// Turns a relation between two contexts into a yes or no for one kind of record. Relations that
// concern users count only when bUser is set, those that concern groups only when it is not, and
// the remaining ones count for both.
bool KxDASGroupUsersTask::Depends(DASContextDependency tDepends, bool bUser) const {
  switch (tDepends) {
    case DAS_CD_NO_DEPENDENCY:
      return false;
    case DAS_CD_DEPENDS_ON_ROOT_USER:
    case DAS_CD_ROOT_DEPENDS_ON_USER:
      return bUser;
    case DAS_CD_DEPENDS_ON_ROOT_GROUP:
    case DAS_CD_ROOT_DEPENDS_ON_GROUP:
      return !bUser;
    default:
      return true;
  }
}

bool KxDASGroupUsersTask::IsIncluded(const std::string& strContext, bool bUser,
                                     const KxDASContext** ppIncludeContext) {
  // A throwaway context with no scope and identifier 0, made only to work out how the DN relates
  // to the configured contexts.
  const KxDASContext temp(strContext, SCOPE_NONE, SCOPE_NONE, false, 0);
  // With a context already known, only that one is tested and the list is not searched.
  if (*ppIncludeContext) return Depends(temp.Depends(**ppIncludeContext), bUser);
  // No list means no restriction, and the caller's context stays null; an empty list, by contrast,
  // lets nothing in.
  if (!m_pContexts) return true;
  for (const KxDASContext* context : *m_pContexts) {
    // The first match wins and is handed back to the caller.
    if (context && Depends(temp.Depends(*context), bUser)) {
      *ppIncludeContext = context;
      return true;
    }
  }
  return false;
}

bool KxDASGroupUsersTask::IsExcluded(const KxDASContext& tContext, bool bUser, const KxDASContext** ppIncludeContext,
                                     unsigned contextID) {
  // An identifier of 0 means unknown, so that of the include context is used if there is one.
  if (contextID == 0 && *ppIncludeContext) contextID = (*ppIncludeContext)->ContextID();
  // The map must be set here; CheckDepends tests it before calling.
  auto found = m_pContextsExclude->find(contextID);
  if (found == m_pContextsExclude->end()) return false;
  for (const KxDASContext* context : found->second)
    if (context && Depends(tContext.Depends(*context), bUser)) return true;
  return false;
}

bool KxDASGroupUsersTask::CheckDepends(const std::string& strContext, bool bUser,
                                       const KxDASContext** ppIncludeContext, bool bNestedGroup, unsigned contextID) {
  const KxDASContext temp(strContext, SCOPE_NONE, SCOPE_NONE, false, 0);
  // A nested group skips the inclusion test, so no context is looked up for it, but the exclusions
  // below still apply.
  if (!bNestedGroup && !IsIncluded(strContext, bUser, ppIncludeContext)) return false;
  if (m_pContextsExclude) return !IsExcluded(temp, bUser, ppIncludeContext, contextID);
  return true;
}

bool KxDASGroupUsersTask::CheckDepends(KxDSLDAPRecord* pRecord) {
  bool bNestedGroup = false;
  bool base64 = false;
  if (Storage().GetConfig().GetIniParams().IsEnableNestedGroup()) {
    const std::string nested = pRecord->GetAttributeValue("KxNestedGroup", base64, false);
    DAS_LOG(KxDASLogger::eSeverityDebug, "KxDASGroupUsersTask::CheckDepends KxNestedGroup: " << nested);
    bNestedGroup = nested == "true";
  }
  const std::string dn = pRecord->DN().Decoded();
  const std::string id = pRecord->GetAttributeValue("KxContextID", base64, false);
  // Reads back the decimal text stored by the duplicate e-mail task. A missing value becomes 0,
  // which sends IsExcluded to the context's own identifier.
  const unsigned contextID = id.empty() ? 0 : static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10));
  const KxDASContext* context = pRecord->Context();
  const bool result = CheckDepends(dn, pRecord->IsUser(), &context, bNestedGroup, contextID);
  // Keeps the context that IsIncluded found for a record that came without one, because Handle
  // needs it to decide about a group's users.
  if (result && !pRecord->Context() && context) pRecord->Context(context);
  return result;
}

bool KxDASGroupUsersTask::ProcessGroupUsers(KxDSLDAPRecord* pRecord, const KxDASContext* pContext) {
  // An identifier of 0 means none and adds no entry. Otherwise the number is the key and the root
  // of the context's DN the value, since a number alone does not tell which root it belongs to.
  if (const std::uint32_t id = pRecord->GetPrimaryGroupID()) {
    std::string root;
    KxDASLDAPWrapper::ExtractRoot(pContext ? pContext->Context() : std::string(), root);
    KxHashTableStorage* table = GetGroupUsersContextHT(true);
    SunHTHelper helper(&root);
    if (!table || !table->Insert(std::to_string(id), helper)) return false;
  }
  StringSet_t members;
  pRecord->GetAttributeValues(KxLDAPRecord::GetGroupMembershipAttribute(), members);
  if (members.empty()) return true;
  const std::string data = pContext ? std::to_string(pContext->ContextID()) : std::string();
  SunHTHelper helper(&data);
  for (const std::string& member : members) {
    const std::string key = kxdas_groupusers::KeyOf(member);
    // Reset for each member: a context left from the previous one would be the only one tested.
    const KxDASContext* none = nullptr;
    // Members are judged as users, and those inside the contexts need no entry.
    if (IsIncluded(key, true, &none)) continue;
    // Opened only when a member lies outside the contexts, so groups without such members create
    // no table.
    KxHashTableStorage* table = GetGroupUsersHT(true);
    if (!table || !table->Insert(key, helper)) return false;
  }
  return true;
}

void KxDASGroupUsersTask::Handle(KxDSLDAPRecord* pRecord) {
  const bool user = pRecord->IsUser();
  // Must come before the context is read below, as it may attach one to the record.
  const bool included = CheckDepends(pRecord);
  if (included && !user) {
    if (m_pSunSetHT) SunHTHelper::Load(m_pSunSetHT, pRecord, KxLDAPRecord::GetGroupMembershipAttribute());
    if (const KxDASContext* context = pRecord->Context()) {
      // A failure here is only logged; the group still goes on to the next stage.
      if (context->IncludeUsers() && !ProcessGroupUsers(pRecord, context))
        DAS_LOG(KxDASLogger::eSeverityError,
                "Failed to process referenced users for group [" << pRecord->GetDN() << "].");
    } else {
      // Reached by a nested group, or when no include list is set, since neither case yields a
      // context. The record is still passed on.
      DAS_LOG(KxDASLogger::eSeverityError, "Got group record [" << pRecord->GetDN() << "] without context.");
    }
  } else if (included) {
    // Done before the IsMemberOf test, so that the group DNs added here are already on the record.
    if (m_pSunSetHT) SunHTHelper::Save(m_pSunSetHT, pRecord, KxLDAPRecord::GetMemberOfAttribute());
    if (m_pContextsExcludeGroup) {
      for (const KxDASContext* group : *m_pContextsExcludeGroup) {
        if (group && pRecord->IsMemberOf(group->Context())) {
          DAS_LOG(KxDASLogger::eSeverityDebug, "Record [" << pRecord->DN().Decoded()
                                                          << "] is excluded because it is member of "
                                                          << group->Context());
          Storage().DestroyRecord(pRecord, true, true);
          // The record is gone and must not reach the push below.
          return;
        }
      }
    }
  } else {
    // Copied now, because the comparison and the log need it and the record is destroyed at the
    // end of this branch.
    const std::string dn = pRecord->DN().Decoded();
    // A group that is itself dropped is still indexed, since its members may be users who stay.
    if (!user && m_pSunSetHT) SunHTHelper::Load(m_pSunSetHT, pRecord, KxLDAPRecord::GetGroupMembershipAttribute());
    if (!user && m_pContextsExcludeGroup) {
      for (const KxDASContext* group : *m_pContextsExcludeGroup) {
        // Compares the whole DN text. A group on the exclusion list still has its outside members
        // recorded, under the identifier of that exclusion context.
        if (group && group->Context() == dn) {
          ProcessGroupUsers(pRecord, group);
          break;
        }
      }
    }
    DAS_LOG(KxDASLogger::eSeverityDebug, "Record [" << dn << "] is excluded.");
    Storage().DestroyRecord(pRecord, true, true);
    return;
  }
  if (NextTask())
    NextTask()->Push(pRecord);
  else
    GiveBack(pRecord);
}

void KxDASGroupUsersTask::Run() {
  // Handle has passed on, given back or destroyed the record by the time it returns, so nothing
  // may touch the item afterwards.
  RunBatch([this](void* item) {
    Handle(static_cast<KxDSLDAPRecord*>(item));
    return true;
  });
}
