#ifndef KXDATABASE_70_H
#define KXDATABASE_70_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KxDBFormat.h"
#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDatabase.h"
#include "KxHostnameIndex.h"
#include "KxIPIndex.h"
#include "KxIPRangeIndex.h"
#include "KxIPv6Index.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxMappedMemoryManager.h"
#include "KxPath.h"
#include "KxPatternMap.h"
#include "KxSiteIndex.h"
#include "KxStripedCounter.h"

// The version-7 master database: its file, mapped through a block cache, and
// the five index files beside it in the working directory (IP<type>.idx,
// IPRange<type>.idx, Site<type>.idx, Hostname<type>.idx, IPv6<type>.idx).
//
// Load checks the file's checksum, maps and verifies the index files or
// rebuilds all five under temporary "dbtmp" names, runs the section loaders
// and maps the file. The owner later puts the object in service and calls
// RenameIndexFiles, which moves rebuilt files to their final names.
//
// Index files are shared between objects of one type when a load reuses
// them: DeleteIndexFiles never removes a final file that another live object
// still uses as its own.
//
// Threads: Load runs on one thread before others see the object (loads of
// any object are serialised by the factory). Lookups (Find, FindRegex,
// GetRegexCategories) and the reloads run concurrently under the owner's read
// lock; every file operation and destruction under its write lock. The
// lookup counters are striped per thread.
class KxDatabase_70 : public KxDatabase, public kstr::diag::KxInspectable {
 public:
  // parallelIndexBuild: an index build finishes its five files on a thread
  // each; false finishes them one after another on the loading thread (for
  // callers that build many tiny databases, where the threads cost more than
  // the work). fileBufferSize: each buffer of the files read and built
  // while loading (the same callers pass less than the default 64 KiB).
  KxDatabase_70(KxDDBType type, bool encrypted, bool useStandalone, bool supplementalIPLookup,
                bool parallelIndexBuild = true, long fileBufferSize = KxSiteIndex::s_writeBufferSize);
  ~KxDatabase_70() override;

  // Diagnostics (print-self lines at every level, the counters at eDetails;
  // inspection reports 25 keys).
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  void Initialize() override {}
  int Load(const std::string& dbFilename, KxDBSaver& dbSaver,
           KxDbTransferConfigurationCache* transferCache) override;
  void Unload() override {}
  void Shutdown() override {}
  void SetInputEncryption(bool encrypt) override { m_encrypted = encrypt; }
  // Every block cache is scrambled in memory whatever is asked.
  void SetObfuscation(bool) override {}
  const std::string& GetFilename() const override { return m_filename; }
  // The version zero-padded to five digits, when the buffer holds more than
  // 10 bytes; else the buffer is left alone. Always zero-terminated.
  void GetVersion(char* versionBuffer, unsigned short bufferSize) override;
  // "year-month-day", when the buffer holds more than 8 bytes.
  void GetDate(char* dateBuffer, unsigned short bufferSize) override;
  void GetRTxUInfo(unsigned char& updateType, std::uint32_t& eventId, std::uint32_t& reasonId) override;

  void Find(const KxUrl& url, KxCategoryListType& categories, KxAttributeListType& attributes) override;
  void FindRegex(const KxUrl& url, KxCategoryListType& categories) const override;
  void GetRegexCategories(KxCategoryListType& categories) const override;
  // Not supported: a warning, and the list is emptied.
  void GetCategoriesForIP(const KxUrl& url, KxCategoryListType& categories) override;

  void CloseFile() override;
  // Maps the database file and the five final index names again (no verify).
  void ReopenFile() override;
  // Moves the database file (rename over the target); a failed move throws
  // and leaves this object's file closed.
  void CloseRenameAndReopen(const std::string& oldFilename, const std::string& newFilename) override;
  void DeleteIndexFiles() override;
  void RenameIndexFiles() override;
  std::uint32_t ReloadCategories(const std::string& filename, KxDBSaver& dbSaver) override;
  std::uint32_t ReloadProtocols(const std::string& filename, KxDBSaver& dbSaver) override;
  std::uint32_t ReloadValueClasses(const std::string& filename, KxDBSaver& dbSaver) override;

  // Index-file build and management.
  virtual void CleanupOldIndexFiles();
  virtual std::uint32_t CalcChecksum(std::uint32_t expectedChecksum);
  virtual void LoadDatabaseSections(KxDBInputFile& file, KxDBSaver& saver);
  virtual bool CreateIndexes(KxDBInputFile& dbFile, std::uint32_t dbChecksum,
                             KxDbTransferConfigurationCache* transferCache);
  virtual void LoadSiteList(KxDBInputFile& dbFile, KxDbTransferConfigurationCache* transferCache,
                            KxDBHeaderTypes header);
  virtual void MapDB();

  // Lookup steps.
  typedef KxMappedMemoryManager::Reference Reference;
  virtual bool ReadCategories(Reference& ref, KxCategoryListType& list);
  virtual bool FindHostname(const std::string& hostname, const std::string& filename, std::uint16_t protocol,
                            KxCategoryListType& cats, KxCategoryListType& tldCats, std::uint32_t& siteOffsetHost,
                            bool fullHostname);
  virtual bool FindIP(const KxUrl& url, const std::string& filename, std::uint16_t protocol,
                      KxCategoryListType& cats, std::uint32_t siteOffsetHost);
  virtual bool LookupHostname(const HostnameIndexValue_t& offsets, const std::string& hostname,
                              const std::string& filename, std::uint16_t protocol, KxCategoryListType& cats);
  virtual bool LookupIP(std::uint32_t fileOffset, const std::string& filename, std::uint16_t protocol,
                        KxCategoryListType& cats);
  virtual bool LookupSite(Reference& ref, const std::string& filename, std::uint16_t protocol,
                          KxCategoryListType& cats);
  virtual bool LookupFilename(Reference& ref, const std::string& filename, KxCategoryListType& cats);
  virtual bool LookupFilenameLinear(Reference& ref, const std::string& filename, std::int64_t firstIndex,
                                    std::int64_t lastIndex, KxCategoryListType& cats);
  virtual bool LookupFilenameBinary(Reference& ref, const std::string& filename, std::uint32_t stringCount,
                                    KxCategoryListType& cats);
  virtual bool LookupFilenameBinary(Reference& ref, const std::string& filename, std::uint32_t offsetListCount,
                                    Reference& offsetsRef, const KxSiteIndex::substringRangeList_t& substrRangeList,
                                    KxCategoryListType& cats);
  virtual bool SubstringRangeLookup(std::uint32_t n, const KxSiteIndex::substringRangeList_t& substrRangeList,
                                    std::uint32_t& min, std::uint32_t& max);
  virtual void RemoveDuplicateCategories(KxCategoryListType& list);

  // True while rebuilt index files wait under temporary names.
  bool HasTemporaryIndexFiles() const { return !m_tempIpIndexFilename.empty(); }

  std::uint64_t GetLinearFilenameSearches() const { return m_linearFilenameSearches.Sum(); }
  std::uint64_t GetBinaryFilenameSearches() const { return m_binaryFilenameSearches.Sum(); }
  std::uint64_t GetModifiedBinaryFilenameSearches() const {
    return m_modifiedBinaryFilenameSearches.Sum();
  }
  std::uint64_t GetHostnameLookups() const { return m_hostnameLookups.Sum(); }
  std::uint64_t GetHostnameCollisionResolutions() const { return m_hostnameCollisionResolutions.Sum(); }
  std::uint32_t GetSiteCount() const { return m_siteCount; }
  KxMappedMemoryManager& GetSiteData() { return m_siteData; }
  KxSiteIndex& GetSiteIndex() { return m_siteIndex; }

 private:
  struct Counter {
    const char* name;
    std::uint64_t value;
  };
  // The eight lookup counters in their reporting order.
  std::array<Counter, 8> Counters() const;
  void MapIndexes(bool finalNames, bool verify, std::uint32_t checksum);
  void CloseIndexes();
  void UseFinalIndexFiles();
  std::string InspectionName() const;
  std::string DateText() const;
  template <class Loader>
  std::uint32_t Reload(const std::string& filename, KxDBSaver& dbSaver);

  bool m_useStandalone;
  KxPath m_siteIndexFilename, m_ipIndexFilename, m_ipRangeIndexFilename, m_ipv6IndexFilename,
      m_hostnameIndexFilename;
  KxPath m_tempSiteIndexFilename, m_tempIpIndexFilename, m_tempIpRangeIndexFilename, m_tempIpv6IndexFilename,
      m_tempHostnameIndexFilename;
  std::string m_filename;
  std::uint32_t m_version = 0;
  std::uint16_t m_year = 0, m_month = 0, m_day = 0;
  std::uint32_t m_siteCount = 0;
  KxIPIndex m_ipIndex;
  KxIPRangeIndex m_ipRangeIndex;
  KxSiteIndex m_siteIndex;
  KxHostnameIndex m_hostnameIndex;
  KxIPv6Index m_ipv6Index;
  KxMappedMemoryManager m_siteData;
  KxPatternMap m_patternMap;
  KxDBRTxUInfoType m_rtxuInfo;
  bool m_supplementalIPLookup;
  bool m_parallelIndexBuild;
  long m_fileBufferSize;
  // Counted by every lookup: striped, so lookups share no written line.
  KxStripedCounter m_linearFilenameSearches, m_binaryFilenameSearches, m_modifiedBinaryFilenameSearches,
      m_hostnameLookups, m_hostnameOffsets, m_peakHostnameOffsets, m_hostnameCollisionResolutions,
      m_peakCollisionResolutions;
  kstr::diag::KxLogger m_loadLogger;
  kstr::diag::KxLogger m_lookupLogger;
  kstr::diag::KxLogger m_filenameLookupLogger;
};

#endif
