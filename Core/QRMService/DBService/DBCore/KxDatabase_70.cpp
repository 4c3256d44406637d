/*
 * Loads a version-7 master database and keeps five index files beside it, for IPv4 addresses, IPv4
 * ranges, IPv6 addresses, host names and sites. Load checks the database, then maps the existing
 * index files or, if they do not match, builds new ones under temporary names; after that it
 * passes the remaining sections to their loaders and maps the database itself. RenameIndexFiles
 * later moves temporary files to the final names, the names ReopenFile maps. Version, site count
 * and checksum tie an index file to its database, so they must be known before indexes are mapped
 * or built.
 */
#include "KxDatabase_70.h"

#include <cstdio>
#include <ctime>
#include <cstring>
#include <ios>
#include <sstream>
#include <exception>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "KxCRC.h"
#include "KxCategoryLoader.h"
#include "KxDBException.h"
#include "KxDBFileTypesFormat.h"
#include "KxDBSaver.h"
#include "KxDBValueClassFormat.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxDiagManager.h"
#include "KxEmbeddedUrlLoader.h"
#include "KxEncryptedInputFile.h"
#include "KxFileSystem.h"
#include "KxG11nStringLoader.h"
#include "KxIndexFileRegistry.h"
#include "KxMTUInfoLoader.h"
#include "KxPermittedIPLoader.h"
#include "KxProtocolLoader.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxSafeSearchLoader.h"
#include "cKXException.h"

using namespace kstr::diag;

namespace {

const char kDatabase70DisplayName[] = "Database";

// "Site" with type 1 gives "Site1.idx", so the main and the real-time database do not share index
// files. The name has no directory and resolves against the working directory.
std::string IndexName(const char* kind, int type) { return std::string(kind) + std::to_string(type) + ".idx"; }

// Copies `text` into the buffer, zero-filling the rest; the last byte is 0.
void CopyOut(const std::string& text, char* buffer, unsigned short size) {
  // strncpy adds no terminator when the text fills the buffer, hence the next line. `size` must
  // not be 0, or that line would write far outside the text; both callers insist on at least 9.
  std::strncpy(buffer, text.c_str(), size);
  buffer[size - 1] = '\0';
}

}  // namespace

KxDatabase_70::KxDatabase_70(KxDDBType type, bool encrypted, bool useStandalone, bool supplementalIPLookup,
                             bool parallelIndexBuild, long fileBufferSize)
    : KxDatabase(type, encrypted),
      m_useStandalone(useStandalone),
      m_siteIndexFilename(IndexName("Site", type)),
      m_ipIndexFilename(IndexName("IP", type)),
      m_ipRangeIndexFilename(IndexName("IPRange", type)),
      m_ipv6IndexFilename(IndexName("IPv6", type)),
      m_hostnameIndexFilename(IndexName("Hostname", type)),
      m_ipIndex(type, fileBufferSize),
      m_ipRangeIndex(type, fileBufferSize),
      m_siteIndex(type, fileBufferSize),
      m_hostnameIndex(type, fileBufferSize),
      m_ipv6Index(fileBufferSize),
      m_supplementalIPLookup(supplementalIPLookup),
      m_parallelIndexBuild(parallelIndexBuild),
      m_fileBufferSize(fileBufferSize),
      m_loadLogger("FilteringService.Database.Load"),
      m_lookupLogger("FilteringService.Database.Lookup"),
      m_filenameLookupLogger("FilteringService.Database.Lookup.Filename") {
  // Zeros are what GetRTxUInfo reports when the file has no such section, because LoadRTxUInfo
  // then leaves the record alone.
  m_rtxuInfo.m_updateType.SetValue(0);
  m_rtxuInfo.m_eventId.SetValue(0);
  m_rtxuInfo.m_reasonId.SetValue(0);
  KxRegistrationFactory::getRegistrationManager(0)->Register(kDatabase70DisplayName, this);
}

KxDatabase_70::~KxDatabase_70() {
  // Only our own registrations: a successor may hold the same names.
  kstr::diag::KxDiagManager::RemoveInspectable(InspectionName(), this);
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kDatabase70DisplayName, this);
  KxIndexFileRegistry::Release(this);
}

// Built from the type alone, so an old and a new database of the same type have the same name.
// That is why the destructor also passes `this` when it removes the entry.
std::string KxDatabase_70::InspectionName() const {
  return "FilteringService.Database.DDB." + std::to_string(static_cast<int>(m_type));
}

// The order matters: header values first, then the checksum over the whole file, then the indexes,
// then the sections, and last the mapping of the database. A missing file is a return code; a
// damaged one is an exception.
int KxDatabase_70::Load(const std::string& dbFilename, KxDBSaver& dbSaver,
                        KxDbTransferConfigurationCache* transferCache) {
  // Clears files left by earlier builds. This matches by name prefix, so it has to come before
  // this load creates its own temporary files.
  CleanupOldIndexFiles();
  m_filename = dbFilename;
  if (!KxFileSystem::Exists(KxPath(m_filename))) {
    DIAG_LOG(m_loadLogger, LV_ERROR, "KxDatabase_70::Load: file doesn't exist: " << m_filename);
    return KX_MSG_DB_NO_FILE;
  }
  if (transferCache) transferCache->SetState(KxDbTransfer::STATE_LOAD_CHECKSUM);

  KxDBInputFile reader(m_fileBufferSize);
  reader.Open(m_filename);
  reader.SetEncryption(m_encrypted);
  reader.LoadHeader();
  // These calls fill m_rtxuInfo, m_siteCount, the date and m_version. The site count and version
  // are compared with the index files below, so they cannot move further down.
  reader.LoadRTxUInfo(m_rtxuInfo);
  reader.LoadSiteCount(m_siteCount);
  reader.GetDate(m_year, m_month, m_day);
  m_version = reader.GetCurrentVersion();
  DIAG_LOG(m_loadLogger, LV_DEBUG,
           "KxDatabase_70::Load: site count " << m_siteCount << ", version " << m_version << ", date " << m_day
                                              << "/" << m_month << "/" << m_year);
  // Throws on a mismatch, before an index file is mapped or built from a damaged database.
  const std::uint32_t checksum = CalcChecksum(reader.GetChecksum());

  bool reused = true;
  // A KxDBException here means that an index file does not fit this database and leads to a
  // rebuild. An exception of another type is not caught and ends the load.
  try {
    MapIndexes(true, true, checksum);
    DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::Load: existing index files mapped and verified.");
  } catch (const KxDBException& e) {
    DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::Load: recalculating index files: " << e.what());
    reused = false;
  }
  try {
    if (!reused) {
      // The failure may have come at the third index, say, with two already mapped; close them all
      // before they are built anew.
      CloseIndexes();
      CreateIndexes(reader, checksum, transferCache);
      // Maps the temporary names. No verification is needed, as the files were just written with
      // the same version, site count and checksum.
      MapIndexes(false, false, checksum);
      DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::Load: new index files mapped.");
    }
    if (transferCache) transferCache->SetState(KxDbTransfer::STATE_LOAD_ADDITIONAL);
    // Needs the reader still open and its directory loaded, so the close comes after it.
    LoadDatabaseSections(reader, dbSaver);
    reader.Close();
    MapDB();
  } catch (const KxDBException& e) {
    DIAG_LOG(m_loadLogger, LV_ERROR,
             "KxDatabase_70::Load: unable to load and map file (with indexes): " << m_filename << ": " << e.what());
    // Rethrows the caught object itself, so the caller sees the same type and error code.
    throw;
  } catch (const cKXException& e) {
    DIAG_LOG(m_loadLogger, LV_ERROR,
             "KxDatabase_70::Load: unable to load and map file (with indexes): " << m_filename << ": "
                                                                                 << e.getMessage(nullptr));
    throw;
  }
  // Reused files already have their final names and are claimed now. New ones are claimed by
  // RenameIndexFiles, once they have been moved.
  if (reused) UseFinalIndexFiles();
  return KX_MSG_DBVERSION;
}

// Maps the five index files under their final or temporary names. With `verify`, an index is
// checked right after it is mapped, so the first mismatch throws and leaves the later ones
// unmapped; Load then closes and rebuilds them all. `checksum` is not used without `verify`.
void KxDatabase_70::MapIndexes(bool finalNames, bool verify, std::uint32_t checksum) {
  const unsigned block = static_cast<unsigned>(KxQRMSvrIniParameters::getDBMemoryManagerBlockSize());
  // Passed separately to the IPv4, range and IPv6 indexes, so it is not one limit for the three
  // together.
  const unsigned ipMemory = static_cast<unsigned>(KxQRMSvrIniParameters::getDBIpIndexMaxMemUsage());
  const unsigned hostMemory = static_cast<unsigned>(KxQRMSvrIniParameters::getDBHostIndexMaxMemUsage());
  const unsigned siteMemory = static_cast<unsigned>(KxQRMSvrIniParameters::getDBSiteIndexMaxMemUsage());
  auto name = [finalNames](const KxPath& final, const KxPath& temp) {
    return finalNames ? final.GetPath() : temp.GetPath();
  };
  m_ipIndex.Map(name(m_ipIndexFilename, m_tempIpIndexFilename), block, ipMemory, m_encrypted, true);
  if (verify) m_ipIndex.Verify(m_version, m_siteCount, checksum);
  m_ipRangeIndex.Map(name(m_ipRangeIndexFilename, m_tempIpRangeIndexFilename), block, ipMemory, m_encrypted, true);
  if (verify) m_ipRangeIndex.Verify(m_version, m_siteCount, checksum);
  m_hostnameIndex.Map(name(m_hostnameIndexFilename, m_tempHostnameIndexFilename), block, hostMemory, m_encrypted,
                      true);
  if (verify) m_hostnameIndex.Verify(m_version, m_siteCount, checksum);
  m_siteIndex.Map(name(m_siteIndexFilename, m_tempSiteIndexFilename), block, siteMemory, m_encrypted, true);
  if (verify) m_siteIndex.Verify(m_version, m_siteCount, checksum);
  m_ipv6Index.Map(name(m_ipv6IndexFilename, m_tempIpv6IndexFilename), block, ipMemory, m_encrypted, true);
  if (verify) m_ipv6Index.Verify(m_version, m_siteCount, checksum);
}

// Leaves m_siteData alone, unlike CloseFile, which closes the database mapping as well.
void KxDatabase_70::CloseIndexes() {
  m_ipIndex.Close();
  m_ipRangeIndex.Close();
  m_hostnameIndex.Close();
  m_siteIndex.Close();
  m_ipv6Index.Close();
}

// Records this object as a user of the five final names. DeleteIndexFiles in another database asks
// the registry and keeps files that are claimed here.
void KxDatabase_70::UseFinalIndexFiles() {
  for (const KxPath* p : {&m_siteIndexFilename, &m_ipIndexFilename, &m_ipRangeIndexFilename, &m_hostnameIndexFilename,
                          &m_ipv6IndexFilename}) {
    KxIndexFileRegistry::Use(p->GetPath(), this);
  }
}

// Maps whatever m_filename names at the moment, which is why CloseRenameAndReopen has to keep that
// member up to date.
void KxDatabase_70::MapDB() {
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::MapDB: file " << m_filename);
  m_siteData.Map(m_filename, static_cast<unsigned>(KxQRMSvrIniParameters::getDBMemoryManagerBlockSize()),
                 static_cast<unsigned>(KxQRMSvrIniParameters::getDBUpperMemoryThreshold()), m_encrypted, true);
}

void KxDatabase_70::CloseFile() {
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::CloseFile");
  m_ipIndex.Close();
  m_ipRangeIndex.Close();
  m_siteIndex.Close();
  m_hostnameIndex.Close();
  m_siteData.Close();
  m_ipv6Index.Close();
}

// Undoes CloseFile. It maps the final index names without verifying them, so newly built files
// must have gone through RenameIndexFiles before.
void KxDatabase_70::ReopenFile() {
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::ReopenFile");
  MapDB();
  MapIndexes(true, false, 0);
  UseFinalIndexFiles();
}

// Reads one kind of section from `filename` through a reader of its own and hands the data to
// dbSaver. The version, date, indexes and mapping of this object stay as they are. A missing file
// and an exception give the same code, so the caller cannot tell them apart.
template <class Loader>
std::uint32_t KxDatabase_70::Reload(const std::string& filename, KxDBSaver& dbSaver) {
  if (!KxFileSystem::Exists(KxPath(filename))) return KX_MSG_DBREADFAILURE;
  try {
    KxDBInputFile reader(m_fileBufferSize);
    reader.Open(filename);
    reader.SetEncryption(m_encrypted);
    reader.LoadHeader();
    Loader loader;
    loader.Load(reader, dbSaver);
    reader.Close();
  } catch (...) {
    return KX_MSG_DBREADFAILURE;
  }
  return KX_MSG_DBVERSION;
}

std::uint32_t KxDatabase_70::ReloadCategories(const std::string& filename, KxDBSaver& dbSaver) {
  return Reload<KxCategoryLoader>(filename, dbSaver);
}

std::uint32_t KxDatabase_70::ReloadProtocols(const std::string& filename, KxDBSaver& dbSaver) {
  return Reload<KxProtocolLoader>(filename, dbSaver);
}

std::uint32_t KxDatabase_70::ReloadValueClasses(const std::string& filename, KxDBSaver& dbSaver) {
  return Reload<KxDBValueClassFormat>(filename, dbSaver);
}

void KxDatabase_70::GetVersion(char* versionBuffer, unsigned short bufferSize) {
  // An unsigned 32-bit value has up to 10 digits and needs 11 bytes with the terminator. A smaller
  // buffer is left untouched, so the caller should initialise it.
  if (bufferSize <= 10 || versionBuffer == nullptr) return;
  char text[16];
  // Pads to five digits: 123 becomes "00123", while 1234567 is printed in full.
  std::snprintf(text, sizeof text, "%05u", m_version);
  CopyOut(text, versionBuffer, bufferSize);
}

// Month and day are not padded: 3 May 2016 gives "2016-5-3".
std::string KxDatabase_70::DateText() const {
  return std::to_string(m_year) + "-" + std::to_string(m_month) + "-" + std::to_string(m_day);
}

void KxDatabase_70::GetDate(char* dateBuffer, unsigned short bufferSize) {
  // Nine bytes hold the shortest form, such as "2016-5-3". "2016-12-25" needs 11, and a buffer of
  // 9 cuts it to "2016-12-".
  if (bufferSize <= 8 || dateBuffer == nullptr) return;
  CopyOut(DateText(), dateBuffer, bufferSize);
}

void KxDatabase_70::GetRTxUInfo(unsigned char& updateType, std::uint32_t& eventId, std::uint32_t& reasonId) {
  updateType = m_rtxuInfo.m_updateType.GetValue();
  eventId = m_rtxuInfo.m_eventId.GetValue();
  reasonId = m_rtxuInfo.m_reasonId.GetValue();
}

// Runs the section loaders over the open reader. A standalone database skips them all, the pattern
// map included, and serves from its indexes and the mapped file. The loaders are temporary; only
// m_patternMap stays in this object. An exception from one stops the rest and ends the load.
void KxDatabase_70::LoadDatabaseSections(KxDBInputFile& file, KxDBSaver& saver) {
  if (m_useStandalone) return;
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::LoadDatabaseSections: " << m_filename);
  KxCategoryLoader categories;
  categories.Load(file, saver);
  KxProtocolLoader protocols;
  protocols.Load(file, saver);
  KxDBValueClassFormat valueClasses;
  valueClasses.Load(file, saver);
  KxDBFileTypesFormat fileTypes;
  fileTypes.Load(file, saver);
  KxSafeSearchLoader safeSearch;
  safeSearch.Load(file, saver);
  KxEmbeddedUrlLoader embeddedUrls;
  embeddedUrls.Load(file);
  KxG11nStringLoader strings;
  strings.Load(file, saver);
  KxPermittedIPLoader permitted;
  permitted.Load(file);
  KxMTUInfoLoader mtu;
  mtu.Load(file);
  m_patternMap.load(file);
}

// ---- Index files ----

std::uint32_t KxDatabase_70::CalcChecksum(std::uint32_t expectedChecksum) {
  // A stream of its own, so the reader that Load holds keeps its position.
  KxEncryptedInputFile file(m_fileBufferSize);
  file.SetEncryption(m_encrypted);
  file.Open(KxPath(m_filename), "rb");
  // Skips the 4-byte magic number and the 4-byte checksum. The checksum cannot cover itself, so
  // the calculation starts at the directory size and runs to the end of the file.
  file.Seek(8, SEEK_SET);
  const std::uint32_t crc = KxCRC::Crc32File(file);
  file.Close();
  if (crc != expectedChecksum) {
    std::ostringstream message;
    // std::hex stays in effect, so the expected value is printed in hexadecimal too.
    message << "Checksums don't match: calculated: 0x" << std::hex << crc << ", ddb file: " << expectedChecksum;
    DIAG_LOG(m_loadLogger, LV_ERROR, "KxDatabase_70::LoadDatabaseInfo: " << message.str());
    throw KxDBException(eDBFormatError, message.str());
  }
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::LoadDatabaseInfo: checksum 0x" << std::hex << crc);
  return crc;
}

namespace {

// Runs every step, each on its own thread (or in order on this one), and
// passes on the first failure in the given order once all have ended.
void RunSteps(bool parallel, std::initializer_list<std::function<void()>> steps) {
  // One slot per step, allocated before a thread starts. The vector does not grow afterwards, so
  // the pointers stay valid and no two threads write the same element.
  std::vector<std::exception_ptr> failures(steps.size());
  // An exception that left a thread function would end the process, so it is stored here and
  // rethrown on the calling thread.
  auto run = [](const std::function<void()>& step, std::exception_ptr* failure) {
    try {
      step();
    } catch (...) {
      *failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  // With the room reserved, emplace_back does not reallocate while threads are running.
  threads.reserve(parallel ? steps.size() : 0);
  size_t i = 0;
  for (const std::function<void()>& step : steps) {
    // Worked out on this thread and captured by value, because `i` moves on while the new thread
    // starts. `run` and `step` are captured by reference and outlive the threads, which are joined
    // below.
    std::exception_ptr* failure = &failures[i++];
    if (parallel) {
      threads.emplace_back([&run, &step, failure] { run(step, failure); });
    } else {
      run(step, failure);
    }
  }
  // All threads must be joined before an exception leaves: destroying a joinable std::thread ends
  // the process, and the steps still use the caller's object.
  for (std::thread& t : threads) t.join();
  // If the second and the fourth step fail, the second error is thrown and the fourth is dropped.
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace

// Builds the five index files in three phases: create and initialise them, feed them from both
// site lists, then finalise them. Errors come out as exceptions, so the return value is true
// whenever the function returns. Needs m_version and m_siteCount from the header.
bool KxDatabase_70::CreateIndexes(KxDBInputFile& dbFile, std::uint32_t dbChecksum,
                                  KxDbTransferConfigurationCache* transferCache) {
  // The "dbtmp" prefix is what CleanupOldIndexFiles looks for, so files of an abandoned build are
  // removed by the next load.
  m_tempIpIndexFilename = KxPath("./dbtmpiXXXXXX");
  m_tempIpRangeIndexFilename = KxPath("./dbtmprXXXXXX");
  m_tempSiteIndexFilename = KxPath("./dbtmpsXXXXXX");
  m_tempHostnameIndexFilename = KxPath("./dbtmphXXXXXX");
  m_tempIpv6IndexFilename = KxPath("./dbtmpiv6XXXXXX");
  KxFileSystem::CreateTempFile(m_tempIpIndexFilename);
  KxFileSystem::CreateTempFile(m_tempIpRangeIndexFilename);
  KxFileSystem::CreateTempFile(m_tempSiteIndexFilename);
  KxFileSystem::CreateTempFile(m_tempHostnameIndexFilename);
  KxFileSystem::CreateTempFile(m_tempIpv6IndexFilename);
  if (transferCache) {
    KxDbTransferInfo_wt info;
    transferCache->GetTransferInfo(info);
    // The file size is the total against which LoadSiteList reports its positions as bytes done.
    info.size = static_cast<std::uint32_t>(dbFile.GetInputStream().GetFileSize());
    transferCache->SetTransferInfo(info);
    transferCache->SetBytesDone(0);
    transferCache->SetState(KxDbTransfer::STATE_LOAD_CREATE_INDEX);
  }
  const std::time_t start = std::time(nullptr);
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::CreateIndexes: creating new index files.");
  // Version, site count and checksum go into the index here; a later Load passes the same three to
  // Verify to decide whether the file can be reused.
  m_ipIndex.InitializeFile(m_tempIpIndexFilename, m_encrypted, m_version, m_siteCount, dbChecksum,
                           static_cast<unsigned>(KxQRMSvrIniParameters::getDBLoadMaxMemUsage()));
  m_ipRangeIndex.InitializeFile(m_tempIpRangeIndexFilename, m_encrypted, m_version, m_siteCount, dbChecksum,
                                static_cast<unsigned>(KxQRMSvrIniParameters::getDBLoadMaxMemUsageIPRange()));
  m_hostnameIndex.InitializeFile(m_tempHostnameIndexFilename, m_encrypted, m_version, m_siteCount, dbChecksum,
                                 static_cast<unsigned>(KxQRMSvrIniParameters::getDBLoadMaxMemUsage()));
  m_siteIndex.InitializeFile(m_tempSiteIndexFilename, m_encrypted, m_version, m_siteCount, dbChecksum, 0);
  m_ipv6Index.InitializeFile(m_tempIpv6IndexFilename, m_encrypted, m_version, m_siteCount, dbChecksum,
                             static_cast<unsigned>(KxQRMSvrIniParameters::getDBLoadMaxMemUsageIPv6()));
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::CreateIndexes: site count " << m_siteCount);
  // The first list must exist, or LoadSiteCount would already have thrown in Load. The second is
  // optional, and LoadSiteList returns at once without it.
  LoadSiteList(dbFile, transferCache, KXDB_DB_SITE_LIST_70);
  LoadSiteList(dbFile, transferCache, KXDB_DB_SITE_LIST_71);
  if (transferCache) transferCache->SetState(KxDbTransfer::STATE_LOAD_PROCESS_INDEX);
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::CreateIndexes: finalizing index files.");
  // The five files share nothing: each sorts and writes its own runs on a
  // thread of its own unless asked otherwise (the bytes are the same).
  RunSteps(m_parallelIndexBuild, {[this] { m_ipIndex.FinalizeFile(); }, [this] { m_ipRangeIndex.FinalizeFile(); },
            [this] { m_hostnameIndex.FinalizeFile(); }, [this] { m_siteIndex.FinalizeFile(); },
            [this] { m_ipv6Index.FinalizeFile(); }});
  DIAG_LOG(m_loadLogger, LV_DEBUG, "Index build time: " << (std::time(nullptr) - start) << " seconds");
  return true;
}

// Walks one site list from front to back without seeking. A record holds a host marker, the IPv4,
// IPv6 and range lists, the domains and host names, a site marker, a length and the filenames. The
// next record is found only by reading this one completely, so a reader that takes a wrong number
// of bytes shows up as a bad marker.
void KxDatabase_70::LoadSiteList(KxDBInputFile& dbFile, KxDbTransferConfigurationCache* transferCache,
                                 KxDBHeaderTypes header) {
  // The same stream that dbFile uses, so the seek below also positions `in`.
  KxEncryptedInputFile& in = dbFile.GetInputStream();
  const KxDBDirectoryEntryType* entry = dbFile.GetDirectoryEntry(header);
  if (!entry) return;
  dbFile.SetFilePosition(entry->m_headerOffset.GetValue());
  KxDBLongFieldType count;
  count.Read(in);
  const std::uint32_t numberOfSites = count.GetValue();
  // Declared outside the loop: clear() keeps the capacity, and later records can reuse the memory.
  std::vector<unsigned int> ips;
  std::vector<IPv6IndexKey_t> ipv6s;
  std::vector<std::pair<unsigned int, unsigned int>> ipRanges;
  KxDBShortFieldType marker;
  KxDBLongFieldType word;
  KxDBDatabaseExtValue<unsigned int, unsigned char> compact;
  // Throws in all cases, so the code after a call may rely on the marker being right. The value is
  // appended in hexadecimal to a text that ends in "0x".
  auto fail = [this](const char* what, unsigned value) {
    std::ostringstream message;
    message << what << std::hex << value;
    DIAG_LOG(m_loadLogger, LV_ERROR, "KxDatabase_70::CreateIndexes: " << message.str());
    throw KxDBException(eDBFormatError, message.str());
  };
  for (std::uint32_t i = 0; i < numberOfSites; ++i) {
    marker.Read(in);
    if (marker.GetValue() != KXDB_70_HOST_SECTION) fail("Invalid host marker found: 0x", marker.GetValue());
    compact.Read(in);
    // The count comes from the file, so it is compared with the bytes left before memory is taken:
    // 100 bytes can hold 25 addresses, and a count of 26 leaves the vector empty and throws below.
    // A count of 0 passes both lines.
    ips.resize(compact.GetValue() <= in.BytesLeft() / 4 ? compact.GetValue() : 0);
    if (ips.size() != compact.GetValue()) {
      throw cKXException("KxDBDatabaseField::Read()", "Couldn't read a long value.", "", 0);
    }
    for (unsigned int& a : ips) {
      word.Read(in);
      a = word.GetValue();
    }
    compact.Read(in);
    // 16 bytes per address. Dividing the bytes left, rather than multiplying the count, keeps a
    // huge count from overflowing the test.
    if (compact.GetValue() > in.BytesLeft() / 16) {
      throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
    }
    ipv6s.resize(compact.GetValue());
    for (IPv6IndexKey_t& k : ipv6s) {
      // The field is pointed at the key itself, so the 16 bytes land there in file order, without
      // conversion to numbers.
      KxDBDatabaseField<unsigned char*> raw;
      raw.SetValue(reinterpret_cast<unsigned char*>(k.data));
      raw.SetSize(16);
      raw.Read(in);
    }
    compact.Read(in);
    // A range is two 4-byte words, so 8 bytes each; 20 bytes left allow 2 ranges.
    if (compact.GetValue() > in.BytesLeft() / 8) {
      throw cKXException("KxDBDatabaseField::Read()", "Couldn't read a long value.", "", 0);
    }
    ipRanges.resize(compact.GetValue());
    for (auto& r : ipRanges) {
      word.Read(in);
      r.first = word.GetValue();
      word.Read(in);
      r.second = word.GetValue();
    }
    // Reads the names straight from the stream and so moves it to the site marker. It must run
    // before the position is taken on the next line.
    m_hostnameIndex.IndexDomainsAndHostnames(in);
    // The position of the site marker. The three address indexes store this one value, so an IPv4
    // address, an IPv6 address and a range of the same record lead to the same site data.
    const std::uint32_t siteOffset = static_cast<std::uint32_t>(in.Tell());
    m_ipIndex.IndexIPs(ips, siteOffset);
    m_ipv6Index.IndexIPs(ipv6s, siteOffset);
    m_ipRangeIndex.IndexIPs(ipRanges, siteOffset);
    marker.Read(in);
    if (marker.GetValue() != KXDB_70_SITE_SECTION) fail("Invalid site marker found: 0x", marker.GetValue());
    // Read to step over the length field; its value is not used.
    compact.Read(in);
    // Consumes the rest of the record, which puts the stream on the next host marker.
    m_siteIndex.IndexFilenames(in);
    // Reports at the first site and then at every thousandth: 2500 sites give reports at 0, 1000
    // and 2000. The last report therefore usually falls short of the end of the list.
    if (transferCache && i % 1000 == 0) transferCache->SetBytesDone(static_cast<std::uint64_t>(in.Tell()));
    ips.clear();
    ipv6s.clear();
    ipRanges.clear();
  }
}

// Puts this database in place of its predecessor: it takes over the inspection name and moves new
// index files to their final names. The first part happens even when there is nothing to rename.
void KxDatabase_70::RenameIndexFiles() {
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxDatabase_70::RenameIndexFiles");
  const std::string name = InspectionName();
  // Called without an owner, so it also removes an entry that a predecessor made. The
  // predecessor's destructor passes its own pointer and leaves ours alone.
  kstr::diag::KxDiagManager::RemoveInspectable(name);
  kstr::diag::KxDiagManager::AddInspectable(name, this);
  // True after a load that reused the final files: they are mapped and claimed already.
  if (!HasTemporaryIndexFiles()) {
    DIAG_LOG(m_loadLogger, LV_DEBUG, "Index files don't need to be renamed.");
    return;
  }
  // Clears the final names before the moves. Files that another database still uses are kept.
  DeleteIndexFiles();
  m_ipIndex.CloseRenameAndReopen(m_tempIpIndexFilename.GetPath(), m_ipIndexFilename.GetPath());
  m_ipRangeIndex.CloseRenameAndReopen(m_tempIpRangeIndexFilename.GetPath(), m_ipRangeIndexFilename.GetPath());
  m_hostnameIndex.CloseRenameAndReopen(m_tempHostnameIndexFilename.GetPath(), m_hostnameIndexFilename.GetPath());
  m_siteIndex.CloseRenameAndReopen(m_tempSiteIndexFilename.GetPath(), m_siteIndexFilename.GetPath());
  m_ipv6Index.CloseRenameAndReopen(m_tempIpv6IndexFilename.GetPath(), m_ipv6IndexFilename.GetPath());
  // The files are no longer found under these names, so the paths are emptied once all five moves
  // have worked.
  m_tempIpIndexFilename = m_tempIpRangeIndexFilename = m_tempHostnameIndexFilename = m_tempSiteIndexFilename =
      m_tempIpv6IndexFilename = KxPath();
  // From here on another database that deletes index files has to leave these in place.
  UseFinalIndexFiles();
  CleanupOldIndexFiles();
}

// Removes the files under the final names as far as possible. One that is in use by another
// database, or that cannot be removed, is logged and skipped, and the loop goes on with the
// others.
void KxDatabase_70::DeleteIndexFiles() {
  struct File {
    const KxPath* path;
    const char* warning;
  };
  const File files[] = {
      {&m_siteIndexFilename, "KxDatabase_70::DeleteIndexFiles: Unable to delete site index file:  "},
      {&m_ipIndexFilename, "KxDatabase_70::DeleteIndexFiles: Unable to delete ip index file:  "},
      {&m_ipRangeIndexFilename, "KxDatabase_70::DeleteIndexFiles: Unable to delete ip range index file:  "},
      {&m_hostnameIndexFilename, "KxDatabase_70::DeleteIndexFiles: Unable to delete hostname index file:  "},
      {&m_ipv6IndexFilename, "KxDatabase_70::DeleteIndexFiles: Unable to delete ipv6 index file:  "},
  };
  for (const File& f : files) {
    // A successor that reused these files still serves from them.
    if (KxIndexFileRegistry::UsedByOther(f.path->GetPath(), this)) {
      DIAG_LOG(m_loadLogger, LV_DEBUG,
               "KxDatabase_70::DeleteIndexFiles: kept, in use by another database: " << f.path->GetPath());
      continue;
    }
    try {
      KxFileSystem::RemoveIfExists(*f.path);
    } catch (const KxException&) {
      DIAG_LOG(m_loadLogger, LV_WARN, f.warning << f.path->GetPath());
    }
  }
}

void KxDatabase_70::CleanupOldIndexFiles() {
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(KxPath("./"), names);
  for (const KxPath& n : names) {
    // Compares the first five characters: "dbtmpiAb12Cd" is removed, "IP0.idx" is kept.
    if (n.GetPath().compare(0, 5, "dbtmp") != 0) continue;
    const KxPath path = KxPath("./") / n;
    try {
      KxFileSystem::RemoveIfExists(path);
    } catch (...) {
      // A file that cannot be removed does not stop the load; the next sweep tries it again.
      DIAG_LOG(m_loadLogger, LV_DEBUG,
               "KxDatabase_70::CleanupOldIndexFiles: Unable to delete index file:  " << path.GetPath());
    }
  }
}

// Moves the database file; the index files are not touched.
void KxDatabase_70::CloseRenameAndReopen(const std::string& oldFilename, const std::string& newFilename) {
  DIAG_LOG(m_loadLogger, LV_DEBUG,
           "KxDatabase_70::CloseRenameAndReopen: oldFilename " << oldFilename << " newFilename " << newFilename);
  m_siteData.CloseRenameAndReopen(oldFilename, newFilename);
  // Set after the move, so an exception keeps the old name. MapDB uses the new one at the next
  // ReopenFile.
  m_filename = newFilename;
}
