// The category agent's database loads: the master database's load and swap,
// the real-time update's load, and the transfer's small services.

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "KxAlertingServiceBase.h"
#include "KxBrokerAgent.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentEvents.h"
#include "KxCommFramework.h"
#include "KxDBException.h"
#include "KxDBSaver.h"
#include "KxDatabase.h"
#include "KxDatabaseFactory.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxIString.h"
#include "KxInetAddress.h"
#include "KxPath.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRealTimeUpdateLogBase.h"
#include "cKXException.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;
using kxcategory::WriteEvent;

// The live name of the real-time update, relative to the working directory. LoadRTUFile also puts
// it in its failure log line and alert, whatever file it was reading.
std::string KxCategoryAgent::s_rtuFilename = "supplemental.db";

namespace {
// Serves twice: it is the code a good load returns, and the event written once the new database
// and its metadata are in place.
const std::uint32_t kLoadSucceeded = 0x11460005;
const KxErrorCode kLoadFailedEvent = 0x41460001;
const KxErrorCode kFileMissingEvent = 0x21460022;
const KxErrorCode kRenameFailedEvent = 0x41460021;
// Transfer cache status values of a load.
const unsigned kStatusOk = 0, kStatusLoadFailed = 7, kStatusMissing = 22, kStatusSaverFailed = 23;
// Results of a real-time-update load.
const unsigned kRtuMissing = 0x21460036, kRtuLoadFailed = 0x4146002a, kRtuMoveFailed = 0x41460037;

// Adds neither a prefix nor leading zeros; callers write the "0x" themselves, as in "code =
// 0x41460abc".
std::string Hex(std::uint32_t code) {
  std::ostringstream text;
  text << std::hex << code;
  return text.str();
}

bool FileExists(const std::string& name) { return KxFileSystem::Exists(KxPath(name)); }

// Moves the fresh object's file over the live name with one rename(2) and
// swaps it in; nothing is deleted first, so a failed move leaves the live
// file for ReopenFile. The previous object, its index files deleted, goes
// to `retired`, for the caller to free once the write lock is released.
// False after a failed move (`fresh` then goes to `retired`).
bool MoveAndSwap(std::unique_ptr<KxDatabase>& live, std::unique_ptr<KxDatabase>& fresh,
                 std::unique_ptr<KxDatabase>& retired, const std::string& from, const std::string& to) {
  // The live object lets go of its file before another one is moved over that name. The object
  // itself stays whole, so it can be reopened if the move fails.
  if (live) live->CloseFile();
  try {
    fresh->CloseRenameAndReopen(from, to);
  } catch (...) {
    retired = std::move(fresh);
    if (live) live->ReopenFile();
    return false;
  }
  // The old object leaves `live` before the new one enters; assigning over it directly would free
  // it right here, under the caller's write lock.
  retired = std::move(live);
  live = std::move(fresh);
  // Has to come before the caller's RenameIndexFiles. That call gives the new index files the same
  // final names the old ones have now, so a later delete would hit the new files.
  if (retired) retired->DeleteIndexFiles();
  return true;
}
}  // namespace

// The one step that reads a database file, kept overridable so that a derived class can supply its
// own result. The caller owns whatever is stored in `out`, even when the returned code is a
// failure. The supplemental IP setting is read anew at each load.
std::uint32_t KxCategoryAgent::LoadDatabaseFile(const std::string& filename, KxDBSaver& saver, KxDatabase** out,
                                                KxDbTransferConfigurationCache* cache, int type) {
  return KxDatabaseFactory::Load(filename, saver, out, true, false, cache, type,
                                 KxQRMSvrIniParameters::getSupplementalIpLookup());
}

// ---------------------------------------------------------------------------
// Master database

KxDbTransfer::eTransferResult KxCategoryAgent::loadDatabase(const std::string& filename,
                                                           const std::string& oldFilename) {
  // Works in stages: read the file with no lock held, swap the object in under the locks, then
  // save the metadata and write the record. Equal names mean a reload of the live file; different
  // names mean a download to be moved over the live one. A failure in the first two stages gives
  // ERROR_LOADING, a failed save ERROR_WRITING.
  DIAG_LOG(m_loadLogger, LV_DEBUG,
           "KxCategoryAgent::loadDatabase: filename " << filename << " oldFilename " << oldFilename);
  // A missing file has its own status and event and raises no alert. The record is read before it
  // is written so that its other fields survive: version 5 with size 1234 becomes version 0 with
  // size 1234.
  if (!FileExists(filename)) {
    KxDatabaseInfo_wt info;
    m_databaseProxy->GetDatabaseInfo(m_thisUID, info);
    info.version = 0;
    info.dbDate = KxDatabaseDate_wt();
    m_databaseProxy->SetDatabaseInfo(m_thisUID, info);
    m_transferCache->SetStatus(kStatusMissing);
    DIAG_LOG(m_loadLogger, LV_INFO, "KxCategoryAgent::loadDatabase: DDB file " << filename << " does not exist.");
    WriteEvent(kFileMissingEvent);
    return KxDbTransfer::ERROR_LOADING;
  }

  std::string errorText;
  bool failed = false;
  KxDBSaver saver;
  std::unique_ptr<KxDatabase> fresh;
  const std::string failedFor = "KxCategoryAgent::loadDatabase: DDB load failed for " + filename;
  try {
    KxDatabase* raw = nullptr;
    const std::uint32_t code =
        LoadDatabaseFile(filename, saver, &raw, m_transferCache.get(), KxDatabase::KX_DDB_TYPE_MAIN);
    fresh.reset(raw);
    // Success needs both the code and an object. Clearing `fresh` on failure is what makes the
    // swap below be skipped, leaving the live database untouched.
    if (code != kLoadSucceeded || !fresh) {
      fresh.reset();
      DIAG_LOG(m_loadLogger, LV_ERROR, failedFor);
      errorText = "Database load failed, code = 0x" + Hex(code);
      failed = true;
    }
  } catch (const KxDBException& ex) {
    DIAG_LOG(m_loadLogger, LV_ERROR, failedFor << ": " << ex.what());
    // This event carries the reader's own reason and comes before the general one from LoadFailed.
    // A code of 0 means there is no event to write.
    if (ex.GetCode() != 0) WriteEvent(static_cast<KxErrorCode>(ex.GetCode()));
    errorText = ex.what();
    failed = true;
  } catch (const cKXException& ex) {
    errorText = ex.getMessage();
    DIAG_LOG(m_loadLogger, LV_ERROR, failedFor << ": " << errorText);
    failed = true;
  } catch (const KxException& ex) {
    DIAG_LOG(m_loadLogger, LV_ERROR, failedFor << ": " << ex.what());
    errorText = ex.what();
    failed = true;
  } catch (...) {
    DIAG_LOG(m_loadLogger, LV_ERROR, failedFor);
    // Nothing is known about the error here, so errorText stays empty and the failure event has an
    // empty argument.
    failed = true;
  }

  // Freed after the write lock: lookups wait only for the file moves.
  std::unique_ptr<KxDatabase> retired;
  if (fresh) {
    // Code that needs both locks must take them in this order, or two threads could block each
    // other.
    std::lock_guard<std::mutex> swap(m_databaseSwapLock);
    KxSemWriteLock<KxStripedRWMutex> w(m_rwDBSemaphore);
    if (filename == oldFilename) {
      // The first load at start has no live object yet and keeps the fresh one. `fresh` is null
      // after this move, so the next line then retires nothing.
      if (!m_pDatabase) m_pDatabase = std::move(fresh);
      retired = std::move(fresh);  // the reload only filled the saver
    } else if (!MoveAndSwap(m_pDatabase, fresh, retired, filename, oldFilename)) {
      DIAG_LOG(m_loadLogger, LV_ERROR, "KxCategoryAgent::loadDatabase: rename failed for " << filename);
      WriteEvent(kRenameFailedEvent);
      failed = true;
    }
    // Also reached after a reload or a failed move, when the pointer is the object that was kept,
    // or null if there was none.
    if (m_pDatabase) m_pDatabase->RenameIndexFiles();
    // Set under the write lock to stay in step with the pointer, and atomic so that it can be read
    // without that lock.
    m_hasMasterDatabase.store(m_pDatabase != nullptr, std::memory_order_release);
    // The first argument tells the two databases apart: false for the master, true for the
    // real-time update.
    RecordRegexIds(false, m_pDatabase.get());
  }
  // Released now and not at the end of the function, so the old database does not take up memory
  // while the metadata is saved.
  retired.reset();

  if (failed) return LoadFailed(oldFilename, errorText);

  // Holds until the save below; if that fails, the status becomes 23.
  m_transferCache->SetStatus(kStatusOk);
  KxDatabaseInfo_wt info;
  m_databaseProxy->GetDatabaseInfo(m_thisUID, info);
  parseDatabaseInfo(info);
  try {
    // Runs with no lock held, so a slow save does not hold up lookups. The new database is already
    // in service, and a failed save does not take it out again. The record is then not written and
    // goes on showing the previous version.
    saver.Save(info.version);
  } catch (const std::exception& ex) {
    // The saver told the broker's outage through its record already.
    const kstr::diag::KxLevel level = KxBrokerAgent::IsOutage(ex) ? LV_DEBUG : LV_ERROR;
    DIAG_LOG(m_loadLogger, level, "KxCategoryAgent::loadDatabase: dbSaver failed");
    m_transferCache->SetStatus(kStatusSaverFailed);
    DIAG_LOG(m_loadLogger, level, "KxCategoryAgent::loadDatabase: load unsuccessful for " << oldFilename);
    return KxDbTransfer::ERROR_WRITING;
  }
  m_databaseProxy->SetDatabaseInfo(m_thisUID, info);
  // Copied out under the read lock so that the event can be written after its release. A date such
  // as "2016-12-25" needs 11 bytes with its terminator.
  char version[12] = "", date[12] = "";
  {
    KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
    if (m_pDatabase) {
      m_pDatabase->GetVersion(version, sizeof version);
      m_pDatabase->GetDate(date, sizeof date);
    }
  }
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxCategoryAgent::loadDatabase: load successful for " << oldFilename);
  WriteEvent(kLoadSucceeded, std::string(version), std::string(date));
  return KxDbTransfer::SUCCEEDED;
}

// The common end of a failed read and a failed move: status, log line, event, then alert. It names
// the live file and not the download, because the live name is the one known outside the transfer.
KxDbTransfer::eTransferResult KxCategoryAgent::LoadFailed(const std::string& oldFilename,
                                                         const std::string& errorText) {
  m_transferCache->SetStatus(kStatusLoadFailed);
  DIAG_LOG(m_loadLogger, LV_ERROR, "KxCategoryAgent::loadDatabase: database read failure for " << oldFilename);
  WriteEvent(kLoadFailedEvent, errorText);
  sendDBLoadFailedAlert(oldFilename);
  return KxDbTransfer::ERROR_LOADING;
}

void KxCategoryAgent::parseDatabaseInfo(KxDatabaseInfo_wt& info) {
  KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
  char text[256] = "0";
  if (m_pDatabase) m_pDatabase->GetVersion(text, sizeof text);
  // Base 10 matters: version texts have leading zeros, and "00008" read as octal would stop at the
  // 8 and give 0.
  info.version = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  // Replaces the version text still in the buffer; without this, an agent with no database would
  // parse its version as a year.
  std::snprintf(text, sizeof text, "%s", "0000-00-00");
  if (m_pDatabase) m_pDatabase->GetDate(text, sizeof text);
  // year-month-day; a piece the text lacks stays 0.
  const std::string date(text);
  auto piece = [](const std::string& s) { return static_cast<std::uint16_t>(std::strtoul(s.c_str(), nullptr, 10)); };
  const std::size_t first = date.find('-');
  // With no first dash the search is skipped, since npos + 1 wraps to 0 and would start again at
  // the beginning. For "2016-12-25" the dashes are at 4 and 7.
  const std::size_t second = first == std::string::npos ? first : date.find('-', first + 1);
  const std::uint16_t year = piece(date.substr(0, first));
  // When the second dash is missing the length is huge and substr cuts it at the end of the text,
  // so "2016-12" still gives month 12.
  const std::uint16_t month = first == std::string::npos ? 0 : piece(date.substr(first + 1, second - first - 1));
  const std::uint16_t day = second == std::string::npos ? 0 : piece(date.substr(second + 1));
  info.dbDate.year = year;
  info.dbDate.month = month;
  info.dbDate.day = day;
}

void KxCategoryAgent::sendDBLoadFailedAlert(const std::string& filename) {
  KxWString address, name;
  {
    // The block lets go of this proxy before the alerting service is fetched.
    KxSmartProxy<KxCommFramework> comm;
    KxIString::UTF8ToWide(KxInetAddress(comm->GetLocalIPv4(), 0).ToString(), address);
  }
  KxIString::UTF8ToWide(filename, name);
  const std::list<KxWString> parameters{address, name};
  const std::list<KxWString> productModes{KxWString(L"mxe_product_mode_brantwick")};
  KxSmartProxy<KxAlertingServiceBase> alerting;
  alerting->RaiseAlert(KxWString(L"mxe_system_db_failure"), KxWString(L"mxe_system_db_failure_load"), parameters,
                       productModes);
}

// ---------------------------------------------------------------------------
// Real-time update

unsigned KxCategoryAgent::LoadRTUFile(const std::string& target, const std::string& source) {
  // Reads `source` and leaves it in service under `target`; equal names mean a load in place.
  // Returns 0 on success. A missing file is handed back as a code, with neither event nor alert
  // from here.
  if (!FileExists(source)) {
    DIAG_LOG(m_loadLogger, LV_INFO, "KxCategoryAgent::LoadRTUFile: " << source << " does not exist.");
    return kRtuMissing;
  }
  DIAG_LOG(m_loadLogger, LV_DEBUG, "KxCategoryAgent::LoadRTUFile: filename " << source);
  std::string errorText;
  bool failed = false;
  KxDBSaver saver;  // filled by the section loaders, never written
  std::unique_ptr<KxDatabase> fresh;
  try {
    KxDatabase* raw = nullptr;
    // No transfer cache is passed, as the status kept there belongs to the master database's
    // loads.
    const std::uint32_t code = LoadDatabaseFile(source, saver, &raw, nullptr, KxDatabase::KX_DDB_TYPE_RTXU);
    fresh.reset(raw);
    if (code != kLoadSucceeded || !fresh) {
      fresh.reset();
      errorText = "Error code = 0x" + Hex(code);
      failed = true;
    }
  } catch (const KxException& ex) {
    errorText = ex.what();
    failed = true;
  } catch (const cKXException& ex) {
    errorText = ex.getMessage();
    failed = true;
  } catch (...) {
    failed = true;
  }
  // Left before the lock is taken, so the previous update goes on serving.
  if (failed) {
    DIAG_LOG(m_loadLogger, LV_ERROR,
             "KxCategoryAgent::LoadRTUFile: DDB load failed for " << s_rtuFilename << ": " << errorText);
    sendDBLoadFailedAlert(s_rtuFilename);
    return kRtuLoadFailed;
  }

  const bool moved = source != target;
  std::unique_ptr<KxDatabase> retired;  // freed after the write lock
  {
    KxSemWriteLock<KxStripedRWMutex> w(m_rwSupplementalDBSemaphore);
    if (moved) {
      if (!MoveAndSwap(m_pSupplementalDDB, fresh, retired, source, target)) {
        DIAG_LOG(m_loadLogger, LV_ERROR, "KxCategoryAgent::LoadRTUFile: rename failed for " << source);
        // The lock is declared in the inner block and `retired` outside it, so even on this return
        // the write lock goes first and the refused object is freed after it.
        return kRtuMoveFailed;
      }
    } else {
      // Unlike a master reload, a load in place does put the new object in service. The file
      // already has its live name, so there is nothing to move.
      retired = std::move(m_pSupplementalDDB);
      m_pSupplementalDDB = std::move(fresh);
      if (retired) retired->DeleteIndexFiles();
    }
    // Not null here: both ways through have just moved the fresh object in.
    m_pSupplementalDDB->RenameIndexFiles();
    RecordRegexIds(true, m_pSupplementalDDB.get());
  }
  retired.reset();

  // A downloaded update is logged once, when it is moved into place; loading the same file again
  // at a restart adds no entry.
  if (moved) {
    KxSemReadLock<KxStripedRWMutex> r(m_rwSupplementalDBSemaphore);
    char version[12] = "";
    unsigned char type = 0;
    RTULogRecord_wt record;
    m_pSupplementalDDB->GetVersion(version, sizeof version);
    m_pSupplementalDDB->GetRTxUInfo(type, record.eventId, record.reasonId);
    // Type 1 is a security update and other values are database updates. The log line below shows
    // the raw number, so type 2 is stored as DB_UPDATE and printed as 2.
    record.updateType = type == 1 ? RTULogRecord_wt::SECURITY_UPDATE : RTULogRecord_wt::DB_UPDATE;
    KxIString::UTF8ToWide(version, record.version);
    KxSmartProxy<KxRealTimeUpdateLogBase> log;
    log->LogRTU(m_thisUID, std::list<RTULogRecord_wt>{record});
    DIAG_LOG(m_loadLogger, LV_INFO,
             "KxCategoryAgent::LoadRTUFile: Successfully loaded version " << version << ", update type: "
                                                                          << static_cast<unsigned>(type));
  }
  return 0;
}

// Version text "00043" gives 43. With no update loaded the answer is 0 and a warning is logged.
unsigned long KxCategoryAgent::GetRTUVersion() {
  KxSemReadLock<KxStripedRWMutex> r(m_rwSupplementalDBSemaphore);
  if (!m_pSupplementalDDB) {
    DIAG_LOG(m_loadLogger, LV_WARN, "KxCategoryAgent::GetRTUVersion: supplemental ddb not loaded");
    return 0;
  }
  char version[12] = "";
  m_pSupplementalDDB->GetVersion(version, sizeof version);
  return static_cast<unsigned long>(std::strtol(version, nullptr, 10));
}

// ---------------------------------------------------------------------------
// Transfer services

bool KxCategoryAgent::dbUpgradeNeeded() {
  const KxPath force(KxTransferTimer::s_forceDownload);
  // Asking uses up the request: the marker file is removed, so a second call says false until the
  // file is put there again.
  if (!KxFileSystem::Exists(force)) return false;
  KxFileSystem::RemoveIfExists(force);
  return true;
}

void KxCategoryAgent::upgradeDatabase() { transfer(KxTransferTimer::EVENT_TRANSFER_NOW); }

void KxCategoryAgent::transfer(KxTransferTimer::eEventType event) {
  // Held through the call so that the timer cannot go away while in use, provided whoever clears
  // it takes the same lock. Without a timer the request is dropped.
  std::lock_guard<std::mutex> g(m_timerLock);
  if (m_transferTimer) m_transferTimer->transfer(event);
}

void KxCategoryAgent::cancelTransfer() {
  std::lock_guard<std::mutex> g(m_timerLock);
  if (m_transferTimer) m_transferTimer->cancel();
}

// Downloads and updates are handed to the timer as events, while a cancel is applied on the
// calling thread. Unknown modes are ignored.
void KxCategoryAgent::Execute(const KxDbTransferDownloadNotify_wt& notify) {
  switch (notify.mode) {
    case KxDbTransferDownloadNotify_wt::STANDARD:
      transfer(KxTransferTimer::EVENT_TRANSFER_NOW);
      break;
    case KxDbTransferDownloadNotify_wt::CANCEL:
      cancelTransfer();
      break;
    case KxDbTransferDownloadNotify_wt::RTU:
      transfer(KxTransferTimer::EVENT_RTU);
      break;
    default:
      break;
  }
}

// The database pointer is read without the lock: loads and these calls run
// on the transfer's one thread.
void KxCategoryAgent::getVersion(char* buffer, unsigned short length) {
  if (buffer == nullptr || length == 0) return;
  if (m_pDatabase) {
    m_pDatabase->GetVersion(buffer, length);
    return;
  }
  std::snprintf(buffer, length, "%s", "0");
}

void KxCategoryAgent::getDate(char* buffer, unsigned short length) {
  if (buffer == nullptr || length == 0) return;
  if (m_pDatabase) {
    m_pDatabase->GetDate(buffer, length);
    return;
  }
  // The placeholder needs 10 characters and a terminator. A shorter buffer gets an empty string in
  // place of a cut-off date.
  std::snprintf(buffer, length, "%s", length > 10 ? "0000-00-00" : "");
}
