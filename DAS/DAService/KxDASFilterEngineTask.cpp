/*
 * Filters and validates records in batches, then pushes each one on or destroys it. Run reads the
 * attribute sets, the e-mail expression and the filter list once, so that a whole batch is judged
 * by the same settings while SetFilters may already be storing a new list. Validation also gets
 * the duplicate-mail table, which stays null until GetDuplicateMailHT has opened it.
 */
#include "KxDASFilterEngineTask.h"

#include <cstdio>
#include <mutex>

#include <boost/regex.hpp>

#include "KxDASConfig.h"
#include "KxDASDSStorage.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDSLDAPRecord.h"
#include "KxHashTableStorage.h"
#include "KxUTF8String.h"

KxDASFilterEngineTask::KxDASFilterEngineTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                                             KxDASAssemblyLineTask* pNext)
    : KxDASAssemblyLineTask(rStorage, rPool, pNext) {
  DAS_LOG(KxDASLogger::eSeverityDebug, "Filter task is created");
  Start();
}

KxDASFilterEngineTask::~KxDASFilterEngineTask() {
  Retire();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Filter task is destroyed");
}

void KxDASFilterEngineTask::Stop() {
  KxDASAssemblyLineTask::Stop();
  DAS_LOG(KxDASLogger::eSeverityDebug, "Filter task is stopped");
}

void KxDASFilterEngineTask::Insert(const std::string& strKey, const std::string& strValue) {
  // A later entry under the same key replaces the earlier one.
  m_tNetbiosNames[strKey] = strValue;
}

void KxDASFilterEngineTask::SetFilters(const FilterList_t& rFilters) {
  std::lock_guard<KxMutex> lock(Mutex());
  // Only pointers are copied, so the filters must outlive the runs that use them.
  m_tFilters.assign(rFilters.begin(), rFilters.end());
}

std::uint32_t KxDASFilterEngineTask::GetRecordsFiltered(std::uint32_t& ulNoEmail, std::uint32_t& ulBadEmail) {
  std::lock_guard<KxMutex> run(RunLock());  // the counters move under the run lock
  // Read under one lock, the counts fit together: the two e-mail counts never add up to more than
  // the returned total.
  ulNoEmail = m_ulRecordsFilteredNoEmail;
  ulBadEmail = m_ulRecordsFilteredBadEmail;
  return m_ulRecordsFiltered;
}

KxHashTableStorage* KxDASFilterEngineTask::GetDuplicateMailHT(bool bCreate) {
  if (m_pDuplicateMail) return m_pDuplicateMail;
  char name[64];
  // The task's address keeps the tables of different tasks in one folder apart; address 0x1234
  // gives /dupmail_00001234.dat.
  std::snprintf(name, sizeof name, "/dupmail_%08lx.dat", reinterpret_cast<unsigned long>(this));
  m_pDuplicateMail = KxHashTableStorage::GetInstance(Storage().GetTempFolder() + name, bCreate ? 200003 : 0, true);
  // A null result is an error only for a caller that asked for creation.
  if (!m_pDuplicateMail && bCreate) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << "duplicate mail hash table.");
    DAS_EVENT(0x415C0001, makeWideString(std::string(" duplicate mail hash table.")));
  }
  return m_pDuplicateMail;
}

void KxDASFilterEngineTask::Run() {
  const KxDASIniParams& params = Storage().GetConfig().GetIniParams();
  const StringSet_t regexAttributes = params.GetFilterRegexAttributes();
  const StringSet_t wildcardAttributes = params.GetFilterWildcardAttributes();
  // One copy of the compiled pattern per run: a reload may replace it.
  const KxDASIniParams::RegexPtr regex = params.GetEmailRegexPtr();
  std::list<const KxDASFilter*> filters;
  {
    // The lock covers just the copy, so SetFilters need not wait for a batch to finish.
    std::lock_guard<KxMutex> lock(Mutex());
    filters = m_tFilters;
  }
  RunBatch([&](void* item) {
    auto* record = static_cast<KxDSLDAPRecord*>(item);
    // Taken before the filters and the validation, which may remove addresses. A user with an
    // address here and none afterwards counts as bad e-mail, one without an address here as
    // missing e-mail.
    const bool hadMail = record->HasMail();
    const bool user = record->IsUser();
    if (!filters.empty()) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Filtering " << record->GetDN());
      record->ApplyFilters(filters, regexAttributes, wildcardAttributes);
    }
    if (record->IsValid(regex.get(), m_pDuplicateMail)) {
      record->SetNTLMIdentity(m_tNetbiosNames);
      if (NextTask()) NextTask()->Push(record);
      else GiveBack(record);
      return true;
    }
    // Groups, and users who still have an address, enter only the total; the log names a missing
    // DN or GUID where that is the cause.
    if (!user || record->HasMail()) {
      if (!record->HasDN())
        DAS_LOG(KxDASLogger::eSeverityDebug, "Record [" << record->GetDN() << "] does not have DN attribute ["
                                                        << KxLDAPRecord::GetDNAttribute() << "].");
      else if (!record->HasGUID())
        DAS_LOG(KxDASLogger::eSeverityDebug, "Record [" << record->GetDN() << "] does not have GUID attribute ["
                                                        << KxLDAPRecord::GetGUIDAttribute() << "].");
    } else {
      DAS_LOG(KxDASLogger::eSeverityDebug, "User record [" << record->GetDN() << "] has invalid or no email address.");
      ++(hadMail ? m_ulRecordsFilteredBadEmail : m_ulRecordsFilteredNoEmail);
    }
    DAS_LOG(KxDASLogger::eSeverityDebug, "Record " << record->GetDN() << " is filltered.");
    ++m_ulRecordsFiltered;
    // The record must not be used after this, so the logging comes first.
    Storage().DestroyRecord(record, true, true);
    return true;
  });
}
