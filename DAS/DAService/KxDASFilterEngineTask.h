#ifndef KXDASFILTERENGINETASK_H
#define KXDASFILTERENGINETASK_H

#include <cstdint>
#include <list>
#include <string>

#include "KxDASAssemblyLineTask.h"
#include "KxDASTypes.h"
#include "KxStringMapResource.h"

class KxDASFilter;
class KxDSLDAPRecord;
class KxHashTableStorage;

// The first common stage of both lines: applies the forest's attribute
// filters, validates each record (DN, GUID and, for a user, a usable e-mail
// address), gives a valid record its NTLM identity and passes it on; an
// invalid one is counted and given back. Owns the name of the duplicate-mail
// table that the duplicate e-mail task fills (not its reference).
//
// Runs hold the run lock; SetFilters and GetRecordsFiltered take the
// running-flag lock; Insert takes none and is called before records flow.
class KxDASFilterEngineTask : public KxDASAssemblyLineTask, public KxStringMapResource {
 public:
  typedef std::list<KxDASFilter*> FilterList_t;

  KxDASFilterEngineTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                        KxDASAssemblyLineTask* pNext);
  ~KxDASFilterEngineTask() override;

  void Run() override;
  void Stop() override;
  void Insert(const std::string& strKey, const std::string& strValue) override;

  void SetFilters(const FilterList_t& rFilters);
  // Records dropped; the two counts of users dropped for a missing and for
  // an invalid e-mail address go to the arguments.
  std::uint32_t GetRecordsFiltered(std::uint32_t& ulNoEmail, std::uint32_t& ulBadEmail);
  // The task's own duplicate-mail table, created when `bCreate`; each call
  // that finds or creates it takes one reference for the caller.
  KxHashTableStorage* GetDuplicateMailHT(bool bCreate);

 private:

  std::list<const KxDASFilter*> m_tFilters;
  std::uint32_t m_ulRecordsFiltered = 0;
  std::uint32_t m_ulRecordsFilteredNoEmail = 0;
  std::uint32_t m_ulRecordsFilteredBadEmail = 0;
  StringMap_t m_tNetbiosNames;
  KxHashTableStorage* m_pDuplicateMail = nullptr;
};

#endif
