#ifndef KXDASDIRSVCWORK_H
#define KXDASDIRSVCWORK_H

#include <cstdint>
#include <memory>
#include <string>

#include "KxAutoEvent.h"
#include "KxDASDSStorage.h"
#include "KxDASDirSvc.h"
#include "KxDASLDAPForest.h"
#include "KxDASTypes.h"
#include "KxHashTableStorage.h"
#include "KxQueuedThreadPool.h"
#include "KxStringMapResource.h"
#include "QueryCallback.h"

class KxDASDirSvcComparatorTask;
class KxDASDupEmailTask;
class KxDASFilterEngineTask;
class KxDASGroupUsersTask;
class KxDASLDAPWrapper;
class KxDASLDIFStorageTask;
class KxDASNestedGroupTask;
class KxDirectoryServiceConfig;

// The update job: for each server connects, reads its groups and then its
// users through two assembly lines, lets the snapshots add the deletions,
// keeps or discards the new snapshots and reports; after the last server it
// sends the change files and wakes the backup job.
//
// Records are always given back: a line gives back an empty record or one
// under construction when the job stops, and never sends a null into a
// chain from its item lists. The job waits for a storage only while it runs
// (a stopped job returns; the scheduler's clean-up discards what is open).
class KxDASDirSvcWork : public KxDASDirSvc {
 public:
  struct guid_data {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    unsigned char Data4[8];
  };
  typedef guid_data guid_t;

  // The common line: turns item lists into records and feeds its chain
  // (optional first task, filter engine, group users, comparator, LDIF
  // storage). Deleting a line waits for the runs of its tasks.
  class DirSvcAssemblyLine_t : public KxDASDSCallback,
                               public KxStringMapResource,
                               public kstr::AuthHelper::QueryCallback {
   public:
    DirSvcAssemblyLine_t(KxDASDirSvcWork& parent, kstr::NVC::Base::KxQueuedThreadPool& pool,
                         KxDASDSStorage& storage);
    ~DirSvcAssemblyLine_t() override;
    DirSvcAssemblyLine_t(const DirSvcAssemblyLine_t&) = delete;
    DirSvcAssemblyLine_t& operator=(const DirSvcAssemblyLine_t&) = delete;

    // Storage callback: a deleted record, straight to the LDIF stage.
    bool Notify(KxDSLDAPRecord* record) override;
    virtual void AddRecord(KxDSLDAPRecord* record);
    virtual bool GetRecords(const KxDASLDAPForest::ContextList_t& contexts,
                            const KxDASLDAPForest::ContextListMap_t& excluded,
                            const KxDASLDAPForest::ContextConstList_t& excludedGroups, KxDASLDAPWrapper& wrapper,
                            const StringSet_t& attributes, const std::string* sunBase) = 0;
    // Items to records; false when the job stopped or a record could not be made.
    bool Notify(StringList_t& items) override;
    virtual bool IsGroupAL() const = 0;
    virtual void Stop();
    void Insert(const std::string& key, const std::string& value) override;
    void SetFilters(const KxDASLDAPForest::FilterList_t& filters);
    void SetServerName(const std::string& name) { m_strServername = name; }
    const std::string& GetServerName() const { return m_strServername; }
    void SetPrimaryGroupmapKey(const std::string& key) { m_strPrimaryGroupMapKey = key; }
    const std::string& GetPrimaryGroupmapKey() const { return m_strPrimaryGroupMapKey; }
    void Finalize();

    std::uint32_t GetRecordsProcessed() const;
    std::uint32_t GetRecordsFiltered(std::uint32_t& noEmail, std::uint32_t& badEmail) const;
    std::uint32_t GetRecordsAdded() const;
    std::uint32_t GetRecordsDeleted() const;
    std::uint32_t GetRecordsModified() const;

    bool IsReady() const { return m_bReady; }
    KxDASGroupUsersTask* GroupUsersTask() const { return m_pGroupUsersTask.get(); }
    KxDASNestedGroupTask* NestedGroupTask() const { return m_pNestedGroupTask.get(); }
    KxDASDSStorage& Storage() const { return m_tStorage; }
    KxDASDirSvcWork& Parent() const { return m_tParent; }

    // The context stamped into the records fed from now on.
    void SetCurrentContext(const KxDASContext* context) { m_pCurrentContext = context; }
    bool HasDupEmailTask() const { return m_pDupEmailTask != nullptr; }

   protected:
    void AddDuplicateEmailTask();
    void AddNestedGroupTask();
    // The server's name followed by its root context.
    void SetContextMapKey(KxDASLDAPWrapper& wrapper);

   private:
    KxDASDSStorage& m_tStorage;
    kstr::NVC::Base::KxQueuedThreadPool& m_tPool;
    KxDASDirSvcWork& m_tParent;
    std::unique_ptr<KxDASFilterEngineTask> m_pFilterEngineTask;
    std::unique_ptr<KxDASDirSvcComparatorTask> m_pComparatorTask;
    std::unique_ptr<KxDASLDIFStorageTask> m_pLDIFStorageTask;
    std::unique_ptr<KxDASGroupUsersTask> m_pGroupUsersTask;
    std::unique_ptr<KxDASDupEmailTask> m_pDupEmailTask;
    std::unique_ptr<KxDASNestedGroupTask> m_pNestedGroupTask;
    bool m_bReady = false;
    std::uint32_t m_ulRecordsProcessed = 0;
    const KxDASContext* m_pCurrentContext = nullptr;
    std::string m_strServername;
    std::string m_strPrimaryGroupMapKey;
  };

  class PrimaryGroupProcessor_t;

  // Users: the primary-group pass, the referenced users, then the users of
  // every include context; reads the group users task's tables as a
  // processor of their entries.
  class UserDirSvcAssemblyLine_t : public DirSvcAssemblyLine_t, public KxHashTableStorage::Processor {
   public:
    UserDirSvcAssemblyLine_t(KxDASDirSvcWork& parent, kstr::NVC::Base::KxQueuedThreadPool& pool,
                             KxDASDSStorage& storage);
    void AddRecord(KxDSLDAPRecord* record) override;
    bool GetRecords(const KxDASLDAPForest::ContextList_t& contexts, const KxDASLDAPForest::ContextListMap_t& excluded,
                    const KxDASLDAPForest::ContextConstList_t& excludedGroups, KxDASLDAPWrapper& wrapper,
                    const StringSet_t& attributes, const std::string* sunBase) override;
    bool IsGroupAL() const override { return false; }
    bool Write(KxDSFile& file) const override;
    bool Read(KxDSFile& file) override;
    bool Process() override;
    using DirSvcAssemblyLine_t::Notify;

   private:
    friend class PrimaryGroupProcessor_t;
    bool m_bEmpty = true;
    const StringSet_t* m_pIncludeFields = nullptr;
    KxDASLDAPWrapper* m_pWrapper = nullptr;
    std::string m_strDN;
    std::string m_strDNFilter;
  };

  // Groups: every include context, or one subtree search on a Sun/Oracle
  // directory.
  class GroupDirSvcAssemblyLine_t : public DirSvcAssemblyLine_t {
   public:
    GroupDirSvcAssemblyLine_t(KxDASDirSvcWork& parent, kstr::NVC::Base::KxQueuedThreadPool& pool,
                              KxDASDSStorage& storage);
    void AddRecord(KxDSLDAPRecord* record) override;
    bool GetRecords(const KxDASLDAPForest::ContextList_t& contexts, const KxDASLDAPForest::ContextListMap_t& excluded,
                    const KxDASLDAPForest::ContextConstList_t& excludedGroups, KxDASLDAPWrapper& wrapper,
                    const StringSet_t& attributes, const std::string* sunBase) override;
    bool IsGroupAL() const override { return true; }
  };

  // The users whose primary group is a stored group, into the referenced
  // users table with context "0" unless an include context covers them.
  class PrimaryGroupProcessor_t : public KxHashTableStorage::Processor, public kstr::AuthHelper::QueryCallback {
   public:
    explicit PrimaryGroupProcessor_t(UserDirSvcAssemblyLine_t& line) : m_tRef(line) {}
    bool Write(KxDSFile& file) const override;
    bool Read(KxDSFile& file) override;
    bool Process() override;
    bool Notify(StringList_t& items) override;

   private:
    UserDirSvcAssemblyLine_t& m_tRef;
    bool m_bEmpty = true;
  };

  explicit KxDASDirSvcWork(KxDASScheduler& scheduler);
  ~KxDASDirSvcWork() override;

  void Stop() override;
  KxErrorCode ProcessServer(KxLdapServerConfig& rServer, KxDASConfig& rConfig) override;
  KxErrorCode PostProcess() override;
  bool IsReset() const override { return false; }

  const KxDASIniParams& GetIniParameters() const;
  const KxDASLDAPForest* GetCurrentForest() const { return m_pCurrentForest; }
  // The forest of the server in hand (set by ProcessServer; tests).
  void SetCurrentForest(KxDASLDAPForest* forest) { m_pCurrentForest = forest; }
  void Report(const std::string& strServername, KxDASConfig& rConfig);
  UserDirSvcAssemblyLine_t* GetUsersAssembly(const std::string& server, KxDASLDAPForest* forest,
                                             KxDASDSStorage& storage, kstr::NVC::Base::KxQueuedThreadPool& pool,
                                             KxLdapConfig& ldapConfig, KxLdapServerConfig& serverConfig,
                                             const KxDASIniParams& params);
  GroupDirSvcAssemblyLine_t* GetGroupsAssembly(KxDASLDAPForest* forest, KxDASDSStorage& storage,
                                               kstr::NVC::Base::KxQueuedThreadPool& pool);
  // Whether the server is to be skipped.
  bool IsSunDS(KxDirectoryServiceConfig& tDirSvcConfig, const KxDASIniParams& tIniParams, bool& bSunSet);

  // The lines of the server processed last (tests, report).
  UserDirSvcAssemblyLine_t* UsersLine() const { return m_pUsersAL.get(); }
  GroupDirSvcAssemblyLine_t* GroupsLine() const { return m_pGroupsAL.get(); }

  // "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of a 16-byte binary
  // GUID with little-endian fields.
  static std::string FormatGUID(const std::string& bytes);
  // The server in hand.
  const KxLdapServerConfig& CurrentServer() const { return m_tCurrentServer; }
  // Waits for the storage while the job runs; false when it stopped.
  bool WaitFor(KxDASDSStorage& storage);
  // The pool the lines run on in place of the scheduler's (tests).
  void SetThreadPool(kstr::NVC::Base::KxQueuedThreadPool* pool) { m_pPool = pool; }

 private:
  void DestroyLines();

  std::unique_ptr<UserDirSvcAssemblyLine_t> m_pUsersAL;
  std::unique_ptr<GroupDirSvcAssemblyLine_t> m_pGroupsAL;
  KxDASLDAPForest* m_pCurrentForest = nullptr;
  KxLdapServerConfig m_tCurrentServer;
  kstr::NVC::Base::KxQueuedThreadPool* m_pPool = nullptr;
  KxAutoEvent m_tStopEvent;
};

#endif
