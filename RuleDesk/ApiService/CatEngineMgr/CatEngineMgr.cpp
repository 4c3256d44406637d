/*
 * Builds custom category databases, has the engine daemon load them, and reports the engine's
 * health. Init tries the start-up loads once, Start hands the failed ones to a retry thread, and
 * Stop or Shutdown ends both retries and builds for good. Two locks divide the work: m_lock is
 * held through a whole build or custom load, while m_stateLock guards the load failures and
 * pending flags for short moments. Where both are needed, m_lock is taken first. Status questions
 * take only m_stateLock, so they never wait for a build.
 */
#include "CatEngineMgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "ApiIniParameters.h"
#include "CustomDBBuilder.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxInetAddress.h"
#include "KxInetRange.h"
#include "StyledJson.h"
#include "TesmidClient.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

namespace catenginemgr {

// The object is registered and unregistered under this same name, so the two calls must keep
// agreeing.
const char* const kInspectable = "RuleDesk.CatEngineMgr";
// Any host that no category holds.
const char* const kPlaceholderUrl = "http://uncategorised.invalid/";
// The most a status question waits for the engine: the status route answers
// within a few seconds, whatever ApiLoadTimeoutSec gives the loads.
const int kStatusTimeoutSec = 3;

}  // namespace catenginemgr

CatEngineMgr::CatEngineMgr(const std::string& dbPath) : m_logger(catenginemgr::kInspectable) {
  const ApiIniParameters& ini = ApiIniParameters::itself();
  m_pDbManager = std::make_unique<DbMgr>(dbPath, ini.GetKeepLastNCustomDbs());
  kstr::diag::KxDiagManager::AddInspectable(catenginemgr::kInspectable, this);
  m_masterDbPath = ini.GetMasterDbPath();
  m_catEngineIp = ini.GetCatEngineIp();
  m_catEnginePort = ini.GetCatEnginePort();
  // A static of the client class, so it is the starting time-out for clients made elsewhere too;
  // the status question lowers it on its own client only.
  TesmidClient::s_Timeout = static_cast<int>(ini.GetApiLoadTimeout());
}

CatEngineMgr::~CatEngineMgr() {
  Shutdown();
  // Destroying a std::thread that is still joinable ends the process, and the retry thread uses
  // this object's fields, so it must be joined before they go. After Stop the thread is no longer
  // joinable and this does nothing. A thread cannot join itself, hence the id check.
  if (m_retry.joinable() && m_retry.get_id() != std::this_thread::get_id()) m_retry.join();
  kstr::diag::KxDiagManager::RemoveInspectable(catenginemgr::kInspectable, this);
}

// Records the outcome of one load. `slot` must point to m_masterFailure or m_customFailure, and
// the matching pending flag follows from the text: an empty one means loaded or given up, any
// other means still outstanding. Takes m_stateLock itself, which is not recursive, so callers must
// not hold it.
void CatEngineMgr::SetLoadFailure(std::string* slot, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  *slot = text;
  if (slot == &m_masterFailure) m_masterPending = !text.empty();
  if (slot == &m_customFailure) m_customPending = !text.empty();
}

void CatEngineMgr::LoadAtStart(bool master, bool custom) {
  if (master) {
    try {
      TesmidClient client(m_catEngineIp, m_catEnginePort);
      client.DbLoad(m_masterDbPath);
      SetLoadFailure(&m_masterFailure, "");
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "Unable to load database: " << m_masterDbPath << e.what());
      SetLoadFailure(&m_masterFailure, "Unable to load database: " + m_masterDbPath + " " + e.what());
    }
  }
  if (custom) {
    // Held from the pending check to the end of the pull. Otherwise a build could load its new
    // database in between, and the pull would then replace it with an older copy.
    std::lock_guard<KxCriticalSection> build(m_lock);
    {
      // Released at the end of this inner block, because SetLoadFailure below locks the same
      // mutex.
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (!m_customPending) return;  // a build loaded one meanwhile
    }
    try {
      m_pDbManager->PullDb(m_catEngineIp, m_catEnginePort);
      SetLoadFailure(&m_customFailure, "");
    } catch (const KxFileException& e) {
      // The directory's fault, not the engine's: builds report it.
      DIAG_LOG(m_logger, LV_ERROR, e.what());
      // The empty text clears the pending flag, so the retry thread does not keep trying a load
      // that the engine cannot mend.
      SetLoadFailure(&m_customFailure, "");
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, e.what());
      // The text keeps the load pending: the retry takes it up, and the health shows it in place
      // of "OK".
      SetLoadFailure(&m_customFailure, std::string("Unable to load custom database: ") + e.what());
    }
  }
}

void CatEngineMgr::Init() {
  DIAG_LOG(m_logger, LV_DEBUG, "init() called  -  loading database.");
  LoadAtStart(true, false);
  try {
    m_pDbManager->SetupDbDirectory();
  } catch (const KxFileException& e) {
    DIAG_LOG(m_logger, LV_ERROR, e.what());
    DIAG_LOG(m_logger, LV_ERROR,
             "Check that path exists and permissions are correct for CDatabasePath in ApiParameters.ini");
    DIAG_LOG(m_logger, LV_ERROR, "Database creation and loading will fail while this error persists");
  }
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // LoadAtStart skips a custom load that is not pending, and the flag starts out false, so
    // without this the first pull would never run.
    m_customPending = true;
  }
  LoadAtStart(false, true);
}

void CatEngineMgr::Start() {
  DIAG_LOG(m_logger, LV_DEBUG, "start() called");
  // Covers both the test and the launch, so a Shutdown cannot slip in between them. The new thread
  // needs this lock for its first wait and so does nothing until Start returns.
  std::lock_guard<std::mutex> lock(m_stateLock);
  // A retry thread that has finished stays joinable until it is joined, so a second Start does not
  // launch another one.
  if ((!m_masterPending && !m_customPending) || m_retry.joinable() || m_shutdown) return;
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, "The engine has not loaded the databases yet; trying again");
  m_retry = std::thread([this] { RetryLoads(); });
}

void CatEngineMgr::RetryLoads() {
  // The wait comes before the first load, since Init has only just tried. With the default
  // settings the waits are 1, 2, 4, 8, 16 and 32 s, then 60 s each time, as 64 is cut to the most
  // allowed.
  std::chrono::milliseconds wait = m_firstBackOff;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_stateLock);
      // True means shut down, even in the middle of a wait; false means the time ran out and the
      // loads are due.
      if (m_wake.wait_for(lock, wait, [this] { return m_shutdown.load(); })) return;
    }
    bool master, custom;
    {
      // The flags are copied so that the lock is free during the loads, which can be slow and
      // which take it themselves.
      std::lock_guard<std::mutex> lock(m_stateLock);
      master = m_masterPending;
      custom = m_customPending;
    }
    LoadAtStart(master, custom);
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      // Read again rather than worked out from the copies, as a build may have loaded a custom
      // database meanwhile.
      if (!m_masterPending && !m_customPending) break;
    }
    wait = std::min(wait * 2, m_mostBackOff);
  }
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "The engine has loaded the databases");
}

void CatEngineMgr::Stop() {
  DIAG_LOG(m_logger, LV_DEBUG, "CatEngineMgr::stop() called");
  // Must come before the join: without the flag the retry thread would go on until the engine had
  // accepted the loads.
  Shutdown();
  // The retry ends at its next wait (a load under way finishes first).
  if (m_retry.joinable() && m_retry.get_id() != std::this_thread::get_id()) m_retry.join();
}

void CatEngineMgr::Shutdown() {
  {
    // The flag is atomic for the builds, which read it without a lock. It is still set under the
    // lock so that the retry thread cannot test it, miss the notification and then sleep out its
    // whole wait.
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_shutdown = true;
  }
  m_wake.notify_all();
  DIAG_LOG(m_logger, LV_DEBUG, "CatEngineMgr::Shutdown()");
}

void CatEngineMgr::Install() { DIAG_LOG(m_logger, LV_DEBUG, "Install() called  -  nothing to do."); }

void CatEngineMgr::Uninstall() { DIAG_LOG(m_logger, LV_DEBUG, "uninstall() called -  nothing to do."); }

void CatEngineMgr::Upgrade() { DIAG_LOG(m_logger, LV_DEBUG, "Upgrade() No upgrade required for 8.3 release"); }

std::string CatEngineMgr::BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t> data,
                                              bool loadAfterBuild) {
  std::lock_guard<KxCriticalSection> lock(m_lock);
  // Read before SetDBPath moves the manager on to the new file; this is the file to delete once
  // the new one is loaded.
  const std::string previousPath = m_pDbManager->GetDbFullPath();
  m_pDbManager->SetDBPath();
  const std::string dbName = m_pDbManager->GetDbName();
  const std::string dbPath = m_pDbManager->GetDbFullPath();
  DIAG_LOG(m_logger, LV_DEBUG, "Creating custom database: " << dbPath);

  CustomDBBuilder builder(dbPath, true, "customDBBuilder.log", "error");
  // Null data is allowed and gives a database without entries.
  if (data) {
    AddCategories(builder, *data);
    AddURLs(builder, *data);
    AddIPs(builder, *data);
  }
  if (!m_shutdown) {
    const int result = builder.BuildDatabase();
    if (result != 0) {
      const std::string text = "CatEngineMgr:: dbBuilder.BuildDatabase() failed with error: " + std::to_string(result);
      DIAG_LOG(m_logger, LV_ERROR, text);
      // Thrown before the engine is asked for anything, so it keeps the database it has.
      throw CatEngineMgrExceptions::CustomBuildError(text);
    }
  }
  DIAG_LOG(m_logger, LV_DEBUG, "CatEngineMgr:: Custom database created: " << dbName);
  // After a shutdown nothing was written, so there is nothing to set.
  if (!m_shutdown || KxFileSystem::Exists(dbPath)) KxFileSystem::ChangeMode(dbPath, 0644);

  if (loadAfterBuild && !m_shutdown) {
    try {
      TesmidClient client(m_catEngineIp, m_catEnginePort);
      client.CustomDbLoad(dbPath);
      // Also settles a start-up load still outstanding: the retry thread finds the custom one no
      // longer pending.
      SetLoadFailure(&m_customFailure, "");
      m_pDbManager->PushDb(DbMgr::HEALTHY);
      // Names never repeat, but the file just loaded must never go.
      if (!previousPath.empty() && previousPath != dbPath) {
        try {
          // A failure here is only logged, because the new database is already in use and the
          // build has succeeded.
          KxFileSystem::RemoveIfExists(previousPath);
        } catch (const KxFileException& e) {
          DIAG_LOG(m_logger, LV_ERROR, e.what());
        }
      }
    } catch (const std::exception& e) {
      const std::string text = std::string("Unable to load custom database: ") + e.what();
      DIAG_LOG(m_logger, LV_ERROR, text);
      // Stays recorded even when the pull below brings back an older copy, so the health goes on
      // naming the failure until a later custom load clears it.
      SetLoadFailure(&m_customFailure, text);
      try {
        m_pDbManager->PushDb(DbMgr::FAILURE);
      } catch (const KxFileException& failed) {
        // Failing to file the refused database away must not keep the fallback below from running.
        DIAG_LOG(m_logger, LV_ERROR, failed.what());
      }
      m_pDbManager->PullDb(m_catEngineIp, m_catEnginePort);
      throw CatEngineMgrExceptions::CustomBuildError(text);
    }
  }
  return dbName;
}

void CatEngineMgr::AddCategories(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data) {
  for (const ApiDefinitions::Category& category : data.m_categories) {
    // The flag is never reset, so a stop seen here is seen again before BuildDatabase, and a
    // half-filled builder is never written out.
    if (m_shutdown) break;
    try {
      builder.AddCategory(category.m_id, category.m_lang, category.m_name, category.m_description,
                          category.m_parentId);
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "CatEngineMgr::AddCategories Exception: " << e.what());
    }
  }
}

void CatEngineMgr::AddURLs(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data) {
  const bool debugData = ApiIniParameters::itself().GetDebugDataOutput();
  if (debugData) DIAG_LOG(m_logger, LV_DEBUG, "CatEngineMgr::AddUrls size=" << data.m_urls.size());
  // A copy of the global locale, taken once for the whole loop. The tolower used with it takes a
  // plain char, so bytes above 0x7F need no cast.
  const std::locale locale;
  for (const ApiDefinitions::BuildUrl& url : data.m_urls) {
    if (m_shutdown) break;
    try {
      std::string lower = url.m_url;
      for (char& c : lower) c = std::tolower(c, locale);
      const int result = builder.AddURL(lower, url.m_catIds);
      if (debugData) {
        DIAG_LOG(m_logger, LV_DEBUG,
                 "CatEngineMgr::AddUrl url=" << url.m_url << " num cats=" << url.m_catIds.size()
                                             << " retVal=" << result);
      }
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, LV_ERROR, "CatEngineMgr::AddURLs Exception: " << e.what());
    }
  }
}

void CatEngineMgr::AddIPs(CustomDBBuilder& builder, const ApiDefinitions::BuildCategoryData_t& data) {
  for (const ApiDefinitions::BuildIp& range : data.m_ips) {
    if (m_shutdown) break;
    const std::string text = range.m_ip.first + "-" + range.m_ip.second;
    // One unreadable stored range must not stop every later build: it is
    // logged and skipped like a refused URL.
    // Numeric text only: a build never waits on DNS.
    KxInetAddress first, last;
    if (!KxInetRange::NumericAddress(range.m_ip.first, first) ||
        !KxInetRange::NumericAddress(range.m_ip.second, last)) {
      DIAG_LOG(m_logger, LV_ERROR, "CatEngineMgr::AddIPs Exception: not a numeric address in range " << text);
      continue;
    }
    if (first.IsV4() != last.IsV4()) {
      DIAG_LOG(m_logger, LV_ERROR,
               "CatEngineMgr::AddIPs Exception: first and last address of different families in range " << text);
      continue;
    }
    if (first.IsV4()) {
      builder.AddIPv4Range(first.GetIpAddress(true), last.GetIpAddress(true), range.m_catIds);
    } else {
      CustomDBBuilder::IPv6Words low, high;
      // Copies the address bytes as they lie in memory, with no change of byte order.
      std::memcpy(low.data(), first.GetRawAddress(), sizeof low);
      std::memcpy(high.data(), last.GetRawAddress(), sizeof high);
      builder.AddIPv6Range(low, high, range.m_catIds);
    }
  }
}

std::string CatEngineMgr::QueryEngineStatus() {
  std::string text;
  try {
    TesmidClient client(m_catEngineIp, m_catEnginePort);
    // The smaller of the two: a load time-out of 30 s gives 3 s here, one of 2 s stays 2 s.
    client.SetTimeout(std::min(client.Timeout(), catenginemgr::kStatusTimeoutSec));
    const auto began = std::chrono::steady_clock::now();
    try {
      client.GetStatus(text);
    } catch (const std::exception& e) {
      // Sooner (refused, reset, a wrong answer): named as the hung one is.
      if (std::chrono::steady_clock::now() - began < std::chrono::seconds(client.Timeout())) {
        throw TesmidClient::KxUrlQueryFailure("the categorization engine at " + client.ServerAddress() + ": " +
                                              e.what());
      }
      // The whole time-out waited: the engine is there (or not) but silent.
      throw TesmidClient::KxUrlQueryFailure("the categorization engine at " + client.ServerAddress() +
                                            " does not answer (no reply within " +
                                            std::to_string(client.Timeout()) + " s)");
    }
    // An engine can be well and still lack a database, so its "OK" gives way to an outstanding
    // failure, the master's first. Any other answer is passed on unchanged.
    if (text == "OK") {
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (!m_masterFailure.empty()) {
        text = m_masterFailure;
      } else if (!m_customFailure.empty()) {
        text = m_customFailure;
      }
    }
  } catch (const std::exception& e) {
    // Failures become the returned text, so both callers can report the result without handling
    // exceptions.
    text = std::string("Unable to get server status: ") + e.what();
    DIAG_LOG(m_logger, LV_ERROR, text);
  }
  return text;
}

void CatEngineMgr::GetStatus(std::string& status) {
  DIAG_LOG(m_logger, LV_DEBUG, "GetStatus()");
  Json::Value object(Json::objectValue);
  object["Cat Engine Health"] = QueryEngineStatus();
  status = kstr::json::StyledText(object);
}

void CatEngineMgr::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("Cat Engine Health: ", QueryEngineStatus());
}

void CatEngineMgr::TestDb(const ApiDefinitions::BuildCategoryData_t& data) {
  DIAG_LOG(m_logger, LV_DEBUG, "Testing that loaded custom database works");
  TesmidClient client(m_catEngineIp, m_catEnginePort);
  if (!data.m_urls.empty()) client.Lookup(data.m_urls.front().m_url, "0.0.0.0", data.m_urls.front().m_catIds);
  if (!data.m_ips.empty()) {
    // The reverse case: the placeholder URL belongs to no category, so the expected ones have to
    // come from the first address of the range.
    client.Lookup(catenginemgr::kPlaceholderUrl, data.m_ips.front().m_ip.first, data.m_ips.front().m_catIds);
  }
}
