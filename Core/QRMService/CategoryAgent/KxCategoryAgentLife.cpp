// The category agent's life (construction, init, shutdown, destruction),
// its metadata reloads and its diagnostics.

#include <iomanip>
#include <ostream>
#include <sstream>

#include "KxAgentProbe.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentEvents.h"
#include "KxDBSaver.h"
#include "KxDatabase.h"
#include "KxDbLoaderThread.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxIniParameters.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"

namespace {
// Brings the category agent up and down, rewrites sections of the live database file to the policy
// broker, and prints the regular-expression categories for diagnostics. The constructor builds the
// parts and registers the agent; init loads them and starts the loader and timer threads, which
// shutdown stops and waits for before the destructor frees what they use. Both metadata reloads
// pass a read step and a save step to one shared routine that keeps the live database in place
// meanwhile. The diagnostics use recorded category ids, so they never touch a database.
const char kCategoryAgentLifePrintSelfName[] = "Category Agent";
const char kCategoryAgentLifeInspectionName[] = "FilteringService.Categories.CategoryAgent";
// Compared for equality by the reloads, so a section read that returns any other value counts as
// failed.
const std::uint32_t kSectionsRead = 0x11460005;

KxWString ReadServerUID() {
  std::string uid;
  KxIniParameters("kestrion.ini").GetQRMServerUID(uid);
  KxWString wide;
  KxIString::UTF8ToWide(uid, wide);
  return wide;
}
}  // namespace

// Members initialise in declaration order, so m_thisUID and m_callback exist before
// m_transferCache receives them. Registration waits for the body because a registry may call
// HandleInspection or PrintSelf as soon as it knows the agent, and both need finished members.
KxCategoryAgent::KxCategoryAgent()
    : m_thisUID(ReadServerUID()),
      m_callback(this, &KxCategoryAgent::Execute),
      m_catManager(std::make_unique<cKXCatManager>(0x2000000)),
      m_customCategories(std::make_unique<KxCustomCategories>()),
      m_customUrlFiltered(std::make_unique<KxCustomUrlList>()),
      m_embeddedUrlCache(std::make_unique<KxEmbeddedUrlCache>()),
      m_categoryHits(std::make_unique<KxCategoryHits>()),
      m_logger("FilteringService.Categories.CategoryAgent"),
      m_lookupLogger("FilteringService.Categories.Lookup"),
      m_loadLogger("FilteringService.Categories.Load"),
      m_transferCache(std::make_unique<KxDbTransferConfigurationCache>(m_thisUID, &m_callback)) {
  KxRegistrationFactory::getRegistrationManager(0)->Register(kCategoryAgentLifePrintSelfName, this);
  kstr::diag::KxDiagManager::AddInspectable(kCategoryAgentLifeInspectionName, this);
  KxAgentProbe::Note("KxCategoryAgent", "create");
}

KxCategoryAgent::~KxCategoryAgent() {
  KxAgentProbe::Note("KxCategoryAgent", "delete");
  // Leaving the registries comes before anything is freed, so that no later diagnostics call is
  // directed at a partly destroyed agent.
  kstr::diag::KxDiagManager::RemoveInspectable(kCategoryAgentLifeInspectionName, this);
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kCategoryAgentLifePrintSelfName, this);
  // Normally gone with shutdown; threads must not outlive what they use.
  m_dbLoader.reset();
  {
    std::lock_guard<std::mutex> g(m_timerLock);
    m_transferTimer.reset();
  }
  // An agent that was never published, or was replaced in the slot, leaves the current one
  // published.
  if (Slot() == this) Slot() = nullptr;
  {
    std::lock_guard<std::mutex> swap(m_databaseSwapLock);
    KxSemWriteLock<KxStripedRWMutex> w(m_rwDBSemaphore);
    m_pDatabase.reset();
  }
  {
    KxSemWriteLock<KxStripedRWMutex> w(m_rwSupplementalDBSemaphore);
    m_pSupplementalDDB.reset();
  }
  m_customUrlFiltered.reset();
  m_catManager.reset();
  m_customCategories.reset();
  // Goes after the loader and the timer, which were both given a raw pointer to it.
  m_transferCache.reset();
}

void KxCategoryAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxCategoryAgent", "setYourself");
}

void KxCategoryAgent::Load() {
  m_customUrlFiltered->Load();
  m_customCategories->Load();
  m_catManager->Load();
}

void KxCategoryAgent::init() {
  KxAgentProbe::Note("KxCategoryAgent", "init");
  m_transferCache->SetState(KxDbTransfer::STATE_IDLE);
  Load();
  m_customUrlFiltered->RegisterForUpdate();
  m_customCategories->RegisterForUpdate();
  m_catManager->RegisterForUpdate();
  m_embeddedUrlCache->Refresh();

  // A non-zero result is itself the event code. A missing file, for example, gives 0x21460036,
  // which is logged, and init carries on without a real-time update.
  if (const unsigned result = LoadRTUFile(s_rtuFilename, s_rtuFilename)) kxcategory::WriteEvent(result);

  m_dbLoader = std::make_unique<KxDbLoaderThread>(m_transferCache.get(), 1000, this);
  // The unique_ptr owns the thread object; if it also deleted itself on finishing, it would be
  // freed twice.
  m_dbLoader->SetDestroySelfWhenFinished(false);
  m_dbLoader->Start();
  KxTransferTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> g(m_timerLock);
    m_transferTimer = std::make_unique<KxTransferTimer>(m_transferCache.get(), this);
    timer = m_transferTimer.get();
  }
  timer->SetDestroySelfWhenFinished(false);
  // Started through the raw pointer, outside m_timerLock. The loop after it yields until both
  // threads report that they have begun, so init does not return before they run.
  timer->Start();
  while (!m_dbLoader->HasBegunRunning() || !timer->HasBegunRunning()) KxThread::YieldThread();
}

void KxCategoryAgent::shutdown() {
  KxAgentProbe::Note("KxCategoryAgent", "shutdown");
  {
    std::lock_guard<std::mutex> swap(m_databaseSwapLock);
    KxSemWriteLock<KxStripedRWMutex> w(m_rwDBSemaphore);
    if (m_pDatabase) m_pDatabase->Shutdown();
  }
  {
    KxSemWriteLock<KxStripedRWMutex> w(m_rwSupplementalDBSemaphore);
    if (m_pSupplementalDDB) m_pSupplementalDDB->Shutdown();
  }
  if (m_dbLoader) {
    m_dbLoader->Stop();
    // Stop only asks the thread to end. The object has to survive until the wait returns, hence
    // the reset comes last.
    KxThread::WaitForThread(m_dbLoader.get());
    m_dbLoader.reset();
  }
  m_customUrlFiltered->DeregisterForUpdate();
  m_customCategories->DeregisterForUpdate();
  m_catManager->DeregisterForUpdate();
  std::unique_ptr<KxTransferTimer> timer;
  {
    // From here on transfer, cancelTransfer and notifications do nothing.
    std::lock_guard<std::mutex> g(m_timerLock);
    // Moving the timer into a local lets the wait below run without m_timerLock, so callers that
    // need the lock are not held up until the thread ends. The local frees the timer on return.
    timer = std::move(m_transferTimer);
  }
  if (timer) {
    timer->Stop();
    KxThread::WaitForThread(timer.get());
  }
}

// ---------------------------------------------------------------------------
// Metadata reloads

bool KxCategoryAgent::ReloadCategories() {
  const std::string& file = KxDbTransfer::s_databaseFilename;
  return ReloadSections(
      [&file](KxDatabase& database, KxDBSaver& saver) {
        // The value classes are read only if the categories were read; one failure ends the reload
        // before anything is saved.
        return database.ReloadCategories(file, saver) == kSectionsRead &&
               database.ReloadValueClasses(file, saver) == kSectionsRead;
      },
      [](KxDBSaver& saver, std::uint32_t version) {
        saver.SaveCategories(version);
        saver.SaveRiskClasses(version);
      });
}

bool KxCategoryAgent::ReloadProtocols() {
  const std::string& file = KxDbTransfer::s_databaseFilename;
  return ReloadSections(
      [&file](KxDatabase& database, KxDBSaver& saver) {
        return database.ReloadProtocols(file, saver) == kSectionsRead;
      },
      [](KxDBSaver& saver, std::uint32_t version) { saver.SaveProtocols(version); });
}

bool KxCategoryAgent::ReloadSections(const std::function<bool(KxDatabase&, KxDBSaver&)>& read,
                                     const std::function<void(KxDBSaver&, std::uint32_t)>& save) {
  // The swap lock keeps the live database (no swap or shutdown meanwhile);
  // the file read, the service call and the broker write run with no lock
  // that lookups take.
  std::lock_guard<std::mutex> keep(m_databaseSwapLock);
  KxDatabase* database = nullptr;
  {
    // The read lock covers just the pointer copy; the swap lock taken above keeps the object alive
    // afterwards.
    KxSemReadLock<KxStripedRWMutex> r(m_rwDBSemaphore);
    database = m_pDatabase.get();
  }
  if (!database) return true;
  KxDBSaver saver;
  if (!read(*database, saver)) return false;
  try {
    KxDatabaseInfo_wt info;
    m_databaseProxy->GetDatabaseInfo(m_thisUID, info);
    // Writes into the record just fetched, so save receives the version that info holds after both
    // calls.
    parseDatabaseInfo(info);
    save(saver, info.version);
  } catch (const std::exception&) {
    // Reached also when a later save throws: if SaveRiskClasses fails, SaveCategories has already
    // returned, so false does not mean that nothing was saved. Exceptions not derived from
    // std::exception pass through.
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Diagnostics

void KxCategoryAgent::RecordRegexIds(bool supplemental, const KxDatabase* database) {
  // Stays empty for a null database, so the swap then clears the recorded list. Being declared
  // before the guard, it also frees the old ids after the lock is released.
  KxCategoryListType ids;
  if (database) database->GetRegexCategories(ids);
  std::lock_guard<std::mutex> g(m_regexIdsLock);
  (supplemental ? m_rtuRegexIds : m_mainRegexIds).swap(ids);
}

void KxCategoryAgent::RegexCategorySets(std::set<KX_CATEGORY_NUMBER>& main, std::set<KX_CATEGORY_NUMBER>& rtu) {
  KxCategoryListType mainIds, rtuIds;
  {
    // Held only for the copies; the numbers are checked against the managers after it is released.
    std::lock_guard<std::mutex> g(m_regexIdsLock);
    mainIds = m_mainRegexIds;
    rtuIds = m_rtuRegexIds;
  }
  AddRegexCategories(mainIds, main);
  AddRegexCategories(rtuIds, rtu);
}

void KxCategoryAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::set<KX_CATEGORY_NUMBER> main, rtu;
  RegexCategorySets(main, rtu);
  inspector.report("regexPatternUsage", KxQRMSvrIniParameters::getUseRegex() ? "enabled" : "disabled");
  // Counts the main database's distinct numbers that a manager holds, not the recorded ids;
  // real-time-update categories appear only in their own list.
  inspector.report("numRegexCategories", std::to_string(main.size()));
  std::ostringstream mainList, rtuList;
  printCategoryList(main, mainList);
  printCategoryList(rtu, rtuList);
  inspector.reportMultiLineValue("regexCategoryList", mainList.str());
  inspector.reportMultiLineValue("rtuCategoryList", rtuList.str());
}

void KxCategoryAgent::PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel level) {
  std::set<KX_CATEGORY_NUMBER> main, rtu;
  RegexCategorySets(main, rtu);
  PrintHeader(stream, kCategoryAgentLifePrintSelfName, level);
  stream << "\r\n";
  // Both ends are included. At a level outside this range only the header and blank lines are
  // printed.
  if (level >= eGeneral && level <= eDetails) {
    stream << "Regex pattern usage is " << (KxQRMSvrIniParameters::getUseRegex() ? "enabled" : "disabled")
           << "\r\n\r\n";
    stream << "Number of regex categories: " << main.size() << "\r\n";
    printCategoryList(main, stream);
    stream << "\r\n";
    stream << "Number of rtu categories: " << rtu.size() << "\r\n";
    printCategoryList(rtu, stream);
  }
  stream << "\r\n";
}

void KxCategoryAgent::printCategoryList(std::set<KX_CATEGORY_NUMBER> categories, std::ostream& stream) {
  const auto language = static_cast<KX_CATEGORY_LANG>(KxQRMSvrIniParameters::getKestrionLanguage());
  int column = 0;
  for (KX_CATEGORY_NUMBER number : categories) {
    std::string name;
    try {
      createCategory(number, 0).getName(name, language);
    } catch (...) {
      // A number that cannot be resolved, or whose name lookup throws, is still listed: 146 would
      // print as "----[146]", nine characters followed by 31 spaces.
      name = "----";
    }
    stream << std::left << std::setw(40) << (name + "[" + std::to_string(number) + "]") << std::right;
    // Breaks after every second entry, and the final break always follows. Three entries give two
    // lines, four give two lines and a blank one, and an empty set gives a single line break. Text
    // longer than 40 characters is not cut, so it pushes its neighbour right.
    if (++column % 2 == 0) stream << "\r\n";
  }
  stream << "\r\n";
}
