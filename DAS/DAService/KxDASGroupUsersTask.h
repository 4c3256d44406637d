#ifndef KXDASGROUPUSERSTASK_H
#define KXDASGROUPUSERSTASK_H

#include <string>

#include "KxDASAssemblyLineTask.h"
#include "KxDASLDAPForest.h"
#include "KxDASTypes.h"
#include "KxDAServiceTypes.h"
#include "KxHashTableStorage.h"

class KxDASContext;
class KxDSLDAPRecord;

// The stage after the filter engine in both lines: keeps the records that
// lie within the configured contexts and outside the exclusions, and gives
// the others back. For groups whose context asks for its users it records
// the members outside the user contexts and the primary-group identifier
// with its root, in tables the user line reads afterwards; on directories
// without a member-of attribute it indexes members to groups and fills in
// the users' member-of values.
//
// The tables' file names come from the storage's temporary folder and the
// address of the exclusion map given to SetContexts, so that the two lines
// of one server, given the same map, share them. Runs hold the run lock;
// SetContexts takes the running-flag lock. The context collections stay
// unchanged while records flow.
class KxDASGroupUsersTask : public KxDASAssemblyLineTask {
 public:
  // One string written; the strings read collected in order.
  class SunHTHelper : public KxHashTableStorage::Storable {
   public:
    explicit SunHTHelper(const std::string* pWrite = nullptr) : m_pstrWriteValue(pWrite) {}
    bool Write(KxDSFile& file) const override;
    bool Read(KxDSFile& file) override;
    const StringSet_t& Values() const { return m_tReadValues; }

    // Indexes (member, group DN) for every value of `strField` of a group.
    static bool Load(KxHashTableStorage* pStorage, const KxDSLDAPRecord* pRecord, const std::string& strField);
    // Adds the indexed group DNs of a user to its `strField`.
    static bool Save(KxHashTableStorage* pStorage, KxDSLDAPRecord* pRecord, const std::string& strField);

   private:
    const std::string* m_pstrWriteValue;
    StringSet_t m_tReadValues;
  };

  KxDASGroupUsersTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                      KxDASAssemblyLineTask* pNext);
  ~KxDASGroupUsersTask() override;

  void Run() override;
  void Stop() override;

  void SetContexts(const KxDASLDAPForest::ContextList_t* pInclude, const KxDASLDAPForest::ContextListMap_t* pExclude,
                   const KxDASLDAPForest::ContextConstList_t* pExcludeGroup, bool bSunSet);
  KxHashTableStorage* GetGroupUsersHT(bool bCreate);
  KxHashTableStorage* GetGroupUsersContextHT(bool bCreate);

  bool IsIncluded(const std::string& strContext, bool bUser, const KxDASContext** ppIncludeContext);
  bool IsExcluded(const KxDASContext& tContext, bool bUser, const KxDASContext** ppIncludeContext,
                  unsigned contextID);
  bool CheckDepends(const std::string& strContext, bool bUser, const KxDASContext** ppIncludeContext,
                    bool bNestedGroup, unsigned contextID);
  bool CheckDepends(KxDSLDAPRecord* pRecord);
  bool Depends(DASContextDependency tDepends, bool bUser) const;
  bool ProcessGroupUsers(KxDSLDAPRecord* pRecord, const KxDASContext* pContext);

 private:
  std::string TableName(const char* format) const;
  KxHashTableStorage* GetTable(KxHashTableStorage*& table, const char* format, const char* label, bool bCreate);
  void Handle(KxDSLDAPRecord* pRecord);

  const KxDASLDAPForest::ContextList_t* m_pContexts = nullptr;
  const KxDASLDAPForest::ContextConstList_t* m_pContextsExcludeGroup = nullptr;
  const KxDASLDAPForest::ContextListMap_t* m_pContextsExclude = nullptr;
  KxHashTableStorage* m_pSunSetHT = nullptr;
  KxHashTableStorage* m_pGroupUsersHT = nullptr;
  KxHashTableStorage* m_pGroupUsersCtxHT = nullptr;
};

#endif
