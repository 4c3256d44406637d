#ifndef KXDASNESTEDGROUPTASK_H
#define KXDASNESTEDGROUPTASK_H

#include <atomic>
#include <cstdint>
#include <string>

#include "KxDASAssemblyLineTask.h"
#include "KxDASDSStorage.h"
#include "KxDASTypes.h"
#include "QueryCallback.h"

class KxDASContext;
class KxDASLDAPWrapper;
class KxHashTableStorage;

// First stage of a group line with EnableNestedGroup: for each group with a
// context, asks the server (one in-chain search) for the groups nested in
// it at any depth and sends those down the chain as if read directly. A
// table of group DNs, shared with the line's reading thread, lets each group
// enter the chain once per run; every use of it holds the table's lock. A
// record built but not handed on is given back to the storage.
//
// Runs hold the run lock; the query library calls Notify(StringList_t&) on
// the running thread. SetLDAPWrapperAndIncludeFields is called before the
// line queues groups.
class KxDASNestedGroupTask : public KxDASAssemblyLineTask,
                             public KxDASDSCallback,
                             public kstr::AuthHelper::QueryCallback {
 public:
  KxDASNestedGroupTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                       KxDASAssemblyLineTask* pNext);
  ~KxDASNestedGroupTask() override;

  void Run() override;
  void Stop() override;
  bool Notify(KxDSLDAPRecord* pRecord) override;
  bool Notify(StringList_t& rData) override;

  void SetLDAPWrapperAndIncludeFields(KxDASLDAPWrapper* pWrapper, StringSet_t tIncludeFields);
  bool IsExistingRecord(KxDSLDAPRecord* pRecord);
  bool SaveGroupDNToHashtable(KxDSLDAPRecord* pRecord);
  // For a group read directly: true when the group is known already (found
  // through nesting first); otherwise registers it (one lock for both).
  bool IsExistingOrSave(KxDSLDAPRecord* pRecord);
  KxHashTableStorage* GetNestedGroupHT(bool bCreate);
  bool ProcessNestedGroups(KxDSLDAPRecord* pRecord, const KxDASContext* pContext);
  void AddRecord(KxDSLDAPRecord* pRecord);
  std::uint32_t GetRecordsProcessed() const { return m_ulRecordsProcessed; }

  // RFC 4515 escaping of a DN as written (its own escapes resolved).
  static void escapeString(std::string& str);

 private:
  bool IsExistingLocked(KxDSLDAPRecord* pRecord);
  bool SaveLocked(KxDSLDAPRecord* pRecord);

  KxHashTableStorage* m_pNestedGroup = nullptr;
  KxDASLDAPWrapper* m_ptWrapper = nullptr;
  StringSet_t m_IncludeFields;
  const KxDASContext* m_pCurrentContext = nullptr;
  std::atomic<std::uint32_t> m_ulRecordsProcessed{0};
};

#endif
