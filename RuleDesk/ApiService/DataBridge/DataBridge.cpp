/*
 * Connects an API service to a policy broker: it runs transactions, reads categories, URLs, IP
 * addresses and credentials, and keeps counters for status reports. Reads share one long-lived
 * agent whose view is guarded by its view lock, while id calls, commits and check-in searches open
 * short-lived writable agents of their own. A commit ends logons left earlier, records its own
 * logon and coming check-in in the optional journal, runs the commands, ends the logon and then
 * advances the shared view. The journal lets a later attempt recognise a check-in that went
 * through, and the in-memory list of own check-ins tells a change notice for this service's work
 * from another writer's.
 */
#include "DataBridge.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <json/value.h>
#include <openssl/evp.h>

#include "ApiIniParameters.h"
#include "ApiService.h"
#include "Clock.h"
#include "CommException.h"
#include "DataBridgeExceptions.h"
#include "IApiCredential.h"
#include "ICategory.h"
#include "ICustomizedUrl.h"
#include "IRole.h"
#include "IView.h"
#include "IWorkspace.h"
#include "Invoker.h"
#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxTimePeriod.h"
#include "KxUIDGenerator.h"
#include "Library.h"
#include "Mutex.h"
#include "PolicyExceptions.h"
#include "StyledJson.h"
#include "UrlsCommandBase.h"

using namespace kstr::PolicyBroker;
using kstr::refcnt_ptr;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

namespace databridge {

const char* const kInspectable = "RuleDesk.DataBridge";
const int kApiCredentialType = 91;
// The category, URL and IP types are used twice: to register for change notices and to pick data
// views out of the change records in OnlyOwnChangesSinceLastLook. The two uses have to agree, or a
// notice would arrive for a type that the look then discards.
const int kCategoryType = 54;
const int kCustomUrlType = 89;
const int kCustomIpType = 90;

// Record ids and parent ids both go through this cast, so BuildSubCategories can compare them
// directly.
ApiDefinitions::CATEGORY_ID Id(const MXE::ICategory& category) {
  return static_cast<ApiDefinitions::CATEGORY_ID>(category.GetExternalID());
}

// Fills a flat record and leaves m_subCats empty; BuildSubCategories links the records once the
// whole list is there. A category without a parent gets parent id 0, so 0 must be read as "no
// parent" and not looked up.
ApiDefinitions::Category MakeCategory(const MXE::ICategory& category, const std::string& owner, bool isApi) {
  ApiDefinitions::Category record;
  record.m_name = category.GetName();
  record.m_description = category.GetDescription();
  refcnt_ptr<MXE::ICategory> parent = category.GetParent();
  record.m_parentId = parent ? Id(*parent) : 0;
  record.m_id = Id(category);
  record.m_hierarchy = category.GetHierarchy();
  record.m_lang = "en-US";
  record.m_owner = owner;
  record.m_isApiCategory = isApi;
  return record;
}

// Each record gets copies of its children as they stand at that moment, so
// a child listed after its parent is copied without its own children.
void BuildSubCategories(ApiDefinitions::Categories_t& cats) {
  // Positions of the records by parent, in list order.
  std::unordered_map<ApiDefinitions::CATEGORY_ID, std::vector<size_t>> children;
  // Positions are kept instead of pointers or copies, so the second loop copies each record in its
  // current state. With ids 1, 2 and 3, each the parent of the next, the map is 0:[0], 1:[1],
  // 2:[2]. Record 1 then receives a copy of 2 that is still childless, and afterwards record 2 in
  // the list receives its copy of 3.
  for (size_t j = 0; j < cats.size(); ++j) children[cats[j].m_parentId].push_back(j);
  for (size_t i = 0; i < cats.size(); ++i) {
    const auto found = children.find(cats[i].m_id);
    // A leaf has no entry in the map. The reverse case is silent too: a record whose parent is not
    // in the list keeps its m_parentId but is attached to nothing.
    if (found == children.end()) continue;
    for (size_t j : found->second) {
      ApiDefinitions::Category copy = cats[j];
      cats[i].m_subCats.push_back(std::move(copy));
    }
  }
}

// First and last address of a stored entry ("a-b", or one address as both).
std::pair<std::string, std::string> SplitRange(const std::string& entry) {
  // The first dash decides, and whatever follows it becomes the last address unchanged. Nothing is
  // trimmed or validated, so "a - b" would keep its blanks.
  std::string::size_type dash = entry.find('-');
  if (dash == std::string::npos) return {entry, entry};
  return {entry.substr(0, dash), entry.substr(dash + 1)};
}

// Lets a pair of first and last address be the key of an unordered_map, for which the standard
// library has no hash. Multiplying the first hash by 31 makes the order count, so (a, b) and (b,
// a) normally land apart.
struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

// Scans every category in the view and returns the first with this external id, or a null pointer
// when there is none, which callers must test before use. The caller has to hold the view lock,
// since the collection is read from the shared view.
refcnt_ptr<MXE::ICategory> FindCategory(const IViewPtr& view, ApiDefinitions::CATEGORY_ID catId) {
  CollectionPtr<MXE::ICategory> all = view->GetAllObjects<MXE::ICategory>();
  for (Collection<MXE::ICategory>::Iterator it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == static_cast<std::int32_t>(catId)) return it.Current();
  }
  return refcnt_ptr<MXE::ICategory>();
}

void WriteDebugReport(const ApiDefinitions::BuildCategoryData_t& data) {
  // Opened for appending, so reports pile up one after another in the process's working directory.
  // If the file cannot be opened the report is dropped without an error, because a debugging aid
  // must not fail the build data it describes.
  std::ofstream out("DebugDataOutput.log", std::ios::app);
  if (!out) return;
  std::time_t now = static_cast<std::time_t>(kstr::Clock::Time());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[64] = {0};
  // asctime_r needs at least 26 bytes and ends its text with a newline, so the "\n" written after
  // the stamp leaves an empty line.
  asctime_r(&utc, stamp);
  out << "Start timestamp: " << stamp << "\n";
  out << "DataBridge::DebugOutput - Now printing categories: \n";
  out << "m_categories: " << data.m_categories.size() << "\n";
  for (const ApiDefinitions::Category& c : data.m_categories) {
    out << c.m_id << ", " << c.m_name << ", " << c.m_parentId << ", " << (c.m_isApiCategory ? 1 : 0) << ", "
        << c.m_owner << ", " << c.m_lang << ", " << c.m_hierarchy << ", subCats: ";
    for (const ApiDefinitions::Category& s : c.m_subCats) out << "(" << s.m_id << "," << s.m_name << ") ";
    out << "\n";
  }
  out << "DataBridge::DebugOutput - Now printing URLs: \n";
  out << "m_urls: " << data.m_urls.size() << "\n";
  for (const ApiDefinitions::BuildUrl& u : data.m_urls) {
    out << u.m_url << ": ";
    for (ApiDefinitions::CATEGORY_ID id : u.m_catIds) out << id << " ";
    out << "\n";
  }
  out << "DataBridge::DebugOutput - Now printing IP addresses: \n";
  out << "m_ips: " << data.m_ips.size() << "\n";
  for (const ApiDefinitions::BuildIp& ip : data.m_ips) {
    out << ip.m_ip.first << "-" << ip.m_ip.second << ": ";
    for (ApiDefinitions::CATEGORY_ID id : ip.m_catIds) out << id << " ";
    out << "\n";
  }
}

// The URLs as the administrator named them: one added without a protocol is
// stored once for each protocol UrlsCommandBase adds, and counts once.
uint32_t UrlsAsNamed(const std::deque<ApiDefinitions::BuildUrl>& urls) {
  // The set removes repeated texts and makes the lookups for the other protocols cheap.
  std::unordered_set<std::string> texts;
  for (const ApiDefinitions::BuildUrl& u : urls) texts.insert(u.m_url);
  std::size_t count = texts.size();
  // Only texts with the first protocol start a check, so each group of protocol variants is
  // examined once rather than once per member.
  const std::string first = UrlsCommandBase::s_protocols[0] + "://";
  for (const std::string& text : texts) {
    if (text.compare(0, first.size(), first) != 0) continue;
    const std::string rest = text.substr(first.size());
    bool all = true;
    for (uint16_t i = 1; i < UrlsCommandBase::s_numProtocols && all; ++i) {
      all = texts.count(UrlsCommandBase::s_protocols[i] + "://" + rest) != 0;
    }
    // A complete group shrinks to one. With three protocols, an address stored under all three
    // puts 3 texts in the set and 2 are taken off, leaving 1; stored under only two of them, it
    // still counts as 2.
    if (all) count -= UrlsCommandBase::s_numProtocols - 1;
  }
  return static_cast<uint32_t>(count);
}

// Gives the digest as lowercase hex, two characters a byte, 64 in all. RecordCheckin stores this
// text and HoldsWhatWasWritten compares it as a string, so a change of case or format would make
// every digest already in a journal mismatch.
std::string Sha256Hex(const std::vector<unsigned char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw DataBridgeExceptions::DataFetchError("Could not compute a SHA-256 digest");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xA7 gives index 10, "a", and then index 7, "7".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace databridge

DataBridge::DataBridge() : DataBridge(false, true, 30) {}

// The agent exists and the counters are zeroed before the object is registered for inspection, so
// an inspection that comes at once finds values it can report. Nothing contacts the broker through
// Init yet; that is left to DataBridge::Init.
DataBridge::DataBridge(bool writeRequired, bool async, uint32_t timePeriod)
    : m_timePeriod(timePeriod), m_logger(databridge::kInspectable) {
  DIAG_LOG(m_logger, LV_DEBUG, "DataBridge::DataBridge");
  m_pBrokerAgent = std::make_shared<BrokerAgent>(writeRequired, async);
  ClearInspectors();
  kstr::diag::KxDiagManager::AddInspectable(databridge::kInspectable, this);
}

// Unregistering comes first so that no new inspection is directed at an object being torn down. An
// exception leaving a destructor would end the process, hence the catch-all around Shutdown.
DataBridge::~DataBridge() {
  kstr::diag::KxDiagManager::RemoveInspectable(databridge::kInspectable, this);
  if (!m_shutDown) {
    try {
      Shutdown();
    } catch (...) {
      // Logged and counted by Shutdown; a destructor goes no further.
    }
  }
  m_pBrokerAgent.reset();
}

void DataBridge::Install() { DIAG_LOG(m_logger, LV_DEBUG, "Install() - Not implemented"); }
void DataBridge::Uninstall() { DIAG_LOG(m_logger, LV_DEBUG, "Uninstall() - Not implemented"); }
void DataBridge::Upgrade() { DIAG_LOG(m_logger, LV_DEBUG, "Upgrade() - Not implemented"); }
void DataBridge::Start() { DIAG_LOG(m_logger, LV_DEBUG, "Start() - Not implemented"); }
void DataBridge::Stop() { DIAG_LOG(m_logger, LV_DEBUG, "Stop() - Not implemented"); }

// Works in two parts with different weight. Failing to initialise the agent is counted, logged and
// passed on, while failing to read the starting point for OnlyOwnChangesSinceLastLook only logs a
// warning and leaves Init successful.
void DataBridge::Init() {
  DIAG_LOG(m_logger, LV_DEBUG, "Init() - Started");
  try {
    m_pBrokerAgent->Init();
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    ++m_numConnectionErrors;
    DIAG_LOG(m_logger, e.Quiet() ? LV_DEBUG : LV_ERROR, "ConnectionError thrown when initializing: " << e.what());
    throw;
  } catch (const std::exception& e) {
    ++m_numGeneralErrors;
    DIAG_LOG(m_logger, LV_ERROR, "Error thrown when initializing: " << e.what());
    throw;
  }
  try {
    // The broker is asked before m_ownLock is taken, so a slow answer does not hold up a commit
    // that is noting its check-in. The value and its "known" flag are then set together under the
    // lock.
    const std::uint32_t last = Library::LastChangeID(m_pBrokerAgent->GetWorkspace());
    std::lock_guard<std::mutex> lock(m_ownLock);
    m_lastLook = last;
    m_lastLookKnown = true;
  } catch (const std::exception& e) {
    // The first change notice then rebuilds whatever it was.
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Init() - Cannot read the broker's last change: " << e.what());
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Init() - Finished");
}

// The flag m_shutDown is set only after the agent has shut down without an exception. After a
// failure it stays false, and the destructor makes one more attempt.
void DataBridge::Shutdown() {
  DIAG_LOG(m_logger, LV_DEBUG, "Shutdown() - Started");
  try {
    m_pBrokerAgent->Shutdown();
  } catch (const std::exception& e) {
    ++m_numGeneralErrors;
    DIAG_LOG(m_logger, LV_ERROR, "Error thrown when shutting down: " << e.what());
    throw;
  }
  m_shutDown = true;
  DIAG_LOG(m_logger, LV_DEBUG, "Shutdown() - Finished");
}

// Credentials have a handler of their own, while categories, URLs and IPs share OnApiDataNotified
// because a change to one of them affects the same build data. The UpdateOrder value goes along
// with each registration.
void DataBridge::RegisterCallbacks(ApiService* service) {
  try {
    m_pBrokerAgent->RegisterForUpdate(service, &ApiService::OnChangeApiCredentials, databridge::kApiCredentialType,
                                      UpdateOrder::ApiCredentials);
    m_pBrokerAgent->RegisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCategoryType,
                                      UpdateOrder::Categories);
    m_pBrokerAgent->RegisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCustomUrlType,
                                      UpdateOrder::CustomURLs);
    m_pBrokerAgent->RegisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCustomIpType,
                                      UpdateOrder::CustomIPs);
  } catch (const std::exception& e) {
    ++m_numGeneralErrors;
    DIAG_LOG(m_logger, LV_ERROR, "Failed to register callbacks: " << e.what());
    throw;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Succeeded registering callbacks");
}

// Must name the same method and type pairs as RegisterCallbacks; a type added there needs its
// counterpart here, or the service would stay registered for it.
void DataBridge::DeregisterCallbacks(ApiService* service) {
  try {
    m_pBrokerAgent->DeregisterForUpdate(service, &ApiService::OnChangeApiCredentials,
                                        databridge::kApiCredentialType);
    m_pBrokerAgent->DeregisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCategoryType);
    m_pBrokerAgent->DeregisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCustomUrlType);
    m_pBrokerAgent->DeregisterForUpdate(service, &ApiService::OnApiDataNotified, databridge::kCustomIpType);
  } catch (const std::exception& e) {
    ++m_numGeneralErrors;
    DIAG_LOG(m_logger, LV_ERROR, "Failed to deregister callbacks: " << e.what());
    throw;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Succeeded deregistering callbacks");
}

// Gives the caller an initialised agent of its own, writable and synchronous, tied to the request
// scope active at the time of the call. The shared agent's view is left untouched, and letting go
// of the last pointer ends the broker session. An exception from Init reaches the caller with no
// agent handed out.
std::shared_ptr<BrokerAgent> DataBridge::OpenTransactionAgent() {
  std::shared_ptr<BrokerAgent> agent =
      std::make_shared<BrokerAgent>(true, false, BrokerAgent::RequestScope::Active());
  agent->Init();
  return agent;
}

// Used for the calls that only register, read or clear a transaction id. CommitTransaction and
// FindCheckin take OpenTransactionAgent instead and keep the notification thread.
std::shared_ptr<BrokerAgent> DataBridge::OpenIdAgent() {
  std::shared_ptr<BrokerAgent> agent = OpenTransactionAgent();
  // One call and gone: its workspace's notification thread would only add
  // a broker call of its own, which a hung broker holds past the caller's
  // deadline when the agent ends.
  if (kstr::PolicyBroker::IWorkspacePtr workspace = agent->GetWorkspace()) workspace->CleanupBackgroundThread();
  return agent;
}

// Must be called from inside a catch block: the bare throw picks up the exception being handled,
// and without one the program would terminate. It never returns normally, which is why callers can
// end a value-returning function with it. The specific handlers stand before std::exception so
// that each error reaches its own counter; an exception outside std::exception passes through
// uncounted.
void DataBridge::AccountAndRethrow(const char* phrase) {
  try {
    throw;
  } catch (const DataBridgeExceptions::ConnectionError& e) {
    ++m_numConnectionErrors;
    // An outage is told by its record, not by each request that meets it.
    DIAG_LOG(m_logger, e.Quiet() ? LV_DEBUG : LV_ERROR, "ConnectionError thrown when " << phrase << e.what());
    throw;
  } catch (const DataBridgeExceptions::FolderUnwritable& e) {
    // Told by the journal's record.
    DIAG_LOG(m_logger, LV_DEBUG, "FolderUnwritable thrown when " << phrase << e.what());
    throw;
  } catch (const DataBridgeExceptions::LockedTransaction& e) {
    // The caller logs each episode of refusals once.
    ++m_numLockTransactions;
    // Debug level here, unlike the transaction and data errors below, because another client
    // holding the transaction is an ordinary answer.
    DIAG_LOG(m_logger, LV_DEBUG, "LockedTransaction thrown when " << phrase << e.what());
    throw;
  } catch (const DataBridgeExceptions::TransactionError& e) {
    ++m_numTransactionErrors;
    DIAG_LOG(m_logger, LV_ERROR, "TransactionError thrown when " << phrase << e.what());
    throw;
  } catch (const DataBridgeExceptions::DataFetchError& e) {
    ++m_numDataErrors;
    DIAG_LOG(m_logger, LV_ERROR, "DataFetchError thrown when " << phrase << e.what());
    throw;
  } catch (const std::exception& e) {
    ++m_numGeneralErrors;
    DIAG_LOG(m_logger, BrokerAgent::OutageLevel(e, LV_ERROR), "Error thrown when " << phrase << e.what());
    throw;
  }
}

// Registers a fresh id and returns it if the broker accepted it; oldId then names the expired
// transaction the broker cleared to make room, or is empty. The order is fixed: journal record
// first, registration second, and the record is dropped only once the broker has clearly refused
// the id. An unclear outcome puts the id on the unsettled list instead.
std::string DataBridge::StartTransaction(std::string& oldId) {
  DIAG_LOG(m_logger, LV_DEBUG, "StartTransaction() - Started");
  std::string newId;
  KxIString::WideToUTF8(KxUIDGenerator::CreateUID(), newId);
  DIAG_LOG(m_logger, LV_DEBUG, "StartTransaction() - Generated: " << newId);
  try {
    std::shared_ptr<BrokerAgent> agent = OpenIdAgent();
    // Recorded before the broker holds it: a kill once it does leaves the
    // record the next start releases the id by.
    RecordId(newId);
    // A failure from here on keeps the record: the broker may hold the id
    // (its answer lost), so it is released later in this run too.
    std::string answer;
    try {
      // m_timePeriod is the constructor's timePeriod, 30 by default, and goes to the broker as the
      // last part of the period.
      answer =
          agent->GetWorkspace()->RegisterTransactionID(newId, KxTimePeriod(0, 0, static_cast<long>(m_timePeriod)));
    } catch (const kstr::PolicyBroker::OutOfSyncException& e) {
      // Queued before anything else is done with the exception, so the id cannot get lost if the
      // handling itself throws.
      KeepUnsettled(newId);
      // The broker's outage: told by its record (this line or none).
      const kstr::diag::KxLevel level = agent->HandleException(e);
      // Both outcomes end in a ConnectionError, but here the broker did answer, with a failure, so
      // the client is told to try again instead of hearing that no answer came.
      if (e.GetCode() == kstr::PolicyBroker::OutOfSyncException::ServerUnstable) {
        // Its database failed, perhaps only after the registration's row
        // was written: the id may be held, as after a lost answer.
        throw DataBridgeExceptions::ConnectionError(
            std::string("The policy broker could not register a new transaction (") + e.what() + "); try again later",
            true);
      }
      DIAG_LOG(m_logger, level == LV_DEBUG ? LV_DEBUG : kstr::diag::LV_WARN,
               "Transaction " << newId << " is released later: its registration failed");
      throw DataBridgeExceptions::ConnectionError(
          std::string("The policy broker did not answer the registration of a new transaction (") + e.what() +
              "); it is released later",
          true);
    } catch (const std::exception& e) {
      KeepUnsettled(newId);
      agent->HandleException(e);
      // The id names a transaction the client was never given: the log
      // only.
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Transaction " << newId << " is released later: its registration failed");
      throw DataBridgeExceptions::ConnectionError(
          std::string("The policy broker did not answer the registration of a new transaction (") + e.what() +
          "); it is released later");
    }
    DIAG_LOG(m_logger, LV_DEBUG, "DataBridge::StartTransaction() - Returned IDs: " << answer);
    std::string returned;
    // The answer is either one id or two separated by a blank. If this call generated A, then "A
    // B" means A is registered and expired B was cleared, "A" means A is registered, and "C" means
    // C still holds the transaction.
    std::string::size_type blank = answer.find(' ');
    if (blank != std::string::npos) {
      returned = answer.substr(0, blank);
      oldId = answer.substr(blank + 1);
      DIAG_LOG(m_logger, LV_DEBUG,
               "StartTransaction() - new ID(" << returned << ") cleared expired ID(" << oldId << ")");
    } else {
      returned = answer;
      // Emptied explicitly so that a value left in the caller's string is not mistaken for a
      // cleared transaction.
      oldId.clear();
      DIAG_LOG(m_logger, LV_DEBUG, "StartTransaction() - new ID(" << returned << ") returned");
    }
    if (returned == newId) {
      DIAG_LOG(m_logger, LV_INFO, "StartTransaction() - RegisterTransactionID succeeded" << returned);
      return returned;
    }
    DIAG_LOG(m_logger, LV_DEBUG,
             "StartTransaction() - RegisterTransactionID failed because another transaction ID: "
                 << returned << " already exists");
    ForgetId(newId);  // refused: the broker does not hold it
    // The id of the transaction in the way travels inside the exception. This throw is still
    // within the outer try, so AccountAndRethrow counts it as a locked transaction.
    throw DataBridgeExceptions::LockedTransaction("Another transaction ID already exists", returned);
  } catch (...) {
    AccountAndRethrow("registering transaction ID: ");
  }
}

// Adds an id whose registration ended unclearly to the list TakeUnsettledIds hands out. The lock
// is needed because requests may fail on several threads at once.
void DataBridge::KeepUnsettled(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_unsettledLock);
  m_unsettledIds.push_back(id);
}

// Hands over the whole list and leaves it empty, so each queued id goes to exactly one caller, who
// is then responsible for releasing it. The swap keeps the lock short; ids queued afterwards wait
// for the next call.
std::vector<std::string> DataBridge::TakeUnsettledIds() {
  std::lock_guard<std::mutex> lock(m_unsettledLock);
  std::vector<std::string> ids;
  ids.swap(m_unsettledIds);
  return ids;
}

// Asks the broker each time and keeps no copy, since other clients can start or end a transaction
// at any moment.
std::string DataBridge::GetCurrentTransaction() {
  DIAG_LOG(m_logger, LV_DEBUG, "GetCurrentTransaction() - Started");
  try {
    std::shared_ptr<BrokerAgent> agent = OpenIdAgent();
    const std::string id = agent->GetWorkspace()->GetTransactionID();
    DIAG_LOG(m_logger, LV_DEBUG, "GetCurrentTransaction() - Current transaction ID: " << id);
    return id;
  } catch (...) {
    AccountAndRethrow("getting current transaction ID: ");
  }
}

// The broker replies with an id, and only a reply equal to the input means it was cleared. Any
// other reply becomes a TransactionError, while a failed call goes through AccountAndRethrow and
// keeps its own type.
void DataBridge::ClearTransaction(const std::string& transactionId) {
  DIAG_LOG(m_logger, LV_DEBUG, "ClearTransaction() - Started with input transaction ID: " << transactionId);
  std::string answer;
  try {
    std::shared_ptr<BrokerAgent> agent = OpenIdAgent();
    answer = agent->GetWorkspace()->ClearTransactionID(transactionId);
  } catch (...) {
    AccountAndRethrow("clearing transaction ID: ");
  }
  DIAG_LOG(m_logger, LV_DEBUG, "ClearTransaction() - Returned transaction ID: " << answer);
  if (answer == transactionId) {
    DIAG_LOG(m_logger, LV_DEBUG,
             "ClearTransaction() - Input transaction ID: " << transactionId << " was cleared successfully");
    return;
  }
  // The broker holds another id or none: whether that is an error is the
  // caller's to say (a rollback of a committed transaction, a release that
  // came twice).
  ++m_numTransactionErrors;
  DIAG_LOG(m_logger, LV_DEBUG,
           "ClearTransaction() - Input transaction ID: " << transactionId << " is not held (the broker holds \""
                                                         << answer << "\")");
  // Thrown outside the try block on purpose: the counter was already raised by hand above, and
  // AccountAndRethrow would count it a second time and log it as an error.
  throw DataBridgeExceptions::TransactionError("Input transaction is invalid");
}

// Applies the commands in one check-in, or recognises that an earlier attempt already did, and
// then moves the shared view forward so that later reads see the result. Results and error codes
// end up in the commands either way. On failure the logon is ended first and the original
// exception is passed on afterwards.
void DataBridge::CommitTransaction(const std::string& transactionId, CommandBase::Commands_t& commands) {
  DIAG_LOG(m_logger, LV_DEBUG, "CommitTransaction() - Started with input transaction ID: " << transactionId);
  try {
    // A killed run's check-outs would refuse this commit's.
    EndLeftLogons();
    // A journaled commit leaves a record of its check-in first, so a later
    // attempt finds its own effect in the broker rather than guessing it.
    const bool traced = m_journal && !commands.empty();
    // Stays empty when there is no journal or when the commands turn out to be applied already;
    // EndRecordedLogon then does nothing.
    std::string key;
    // Number of the noted check-in, with 0 meaning that none was noted and nothing has to be
    // settled.
    std::uint64_t own = 0;
    // Holds the error until the agent has ended and its logon is cleared away. Letting it fly
    // straight out of the block would skip EndRecordedLogon and leave the logon for the next
    // commit to find.
    std::exception_ptr failure;
    {
      std::shared_ptr<BrokerAgent> agent = OpenTransactionAgent();
      // CheckedInBefore reads the journal without testing it for null, so the traced test has to
      // come first. When it returns true it has filled in the commands, and running them again
      // would apply the transaction twice.
      if (!traced || !CheckedInBefore(*agent, transactionId, commands)) {
        // Outside the inner try because RecordLogon cleans up after itself: if it throws, no
        // command has run and there is no key to end.
        key = RecordLogon(*agent);
        try {
          DIAG_LOG(m_logger, LV_DEBUG, "CommitTransaction() - Input transaction ID: " << transactionId << " is valid");
          DIAG_LOG(m_logger, LV_DEBUG, "CommitTransaction() - Running commands...");
          Invoker invoker(agent, &m_interrupt);
          // The hook runs when the changes are pending but not yet checked in, the one moment at
          // which both the list of changes and the values to be stored can be read.
          invoker.SetBeforeCheckin([&](const IViewPtr& view) {
            std::vector<TransactionJournal::Checkin::Change> changes;
            for (const ChangeRecord& r : Library::PendingChanges(view)) changes.push_back(RecordedChange(r));
            if (traced) RecordCheckin(*agent, view, changes, transactionId, commands);
            // Noted before the check-in, because the change notice may arrive before the commit
            // has its answer. It also has to follow RecordCheckin, which still needs the list that
            // is moved away here, and which throws before anything is noted if the record cannot
            // be written.
            if (!changes.empty()) own = NoteOwnCheckin(std::move(changes));
          });
          invoker.ProcessCommands(commands);
          // Gives the pending entry its view number, so that later notices are matched by number
          // instead of by comparing records.
          if (own != 0) OwnCheckinDone(own, invoker.CheckedInView());
        } catch (...) {
          // The failed check-in is taken off the list; left pending, it could be matched with
          // another writer's view that happens to hold the same records.
          if (own != 0) OwnCheckinDone(own, 0);
          failure = std::current_exception();
        }
      }
    }  // the agent's end logs it off
    EndRecordedLogon(key);
    if (failure) std::rethrow_exception(failure);
    // Readers hold this same lock while they walk the view, so it cannot move under them.
    // Advancing also happens when the commands were found applied already, since the shared view
    // may still be older than that check-in.
    kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
    IViewPtr view = m_pBrokerAgent->GetView();
    if (!view) throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
    DIAG_LOG(m_logger, LV_DEBUG, "CommitTransaction() - Before advancing, current view: " << view->GetID());
    view->Advance(IWorkspace::LatestView);
    DIAG_LOG(m_logger, LV_DEBUG, "CommitTransaction() - After advancing, current view: " << view->GetID());
  } catch (...) {
    AccountAndRethrow("committing transaction ID: ");
  }
}

// Reduces a change to operation, object type and object id, the form in which the journal, the own
// check-ins and the broker's changes are compared. The view number is left out because it is not
// known until the check-in is done.
TransactionJournal::Checkin::Change DataBridge::RecordedChange(const ChangeRecord& record) {
  return {static_cast<std::uint32_t>(record.GetType()), record.GetObjectID().m_Type, record.GetObjectID().m_ID};
}

// Writes down what a later attempt needs to recognise this check-in: where the broker's changes
// stood, the expected changes, digests of the edited objects and the commands' results. It must
// run before the check-in. If the record cannot be written it throws, so that the commit does not
// go ahead without a trace.
void DataBridge::RecordCheckin(BrokerAgent& agent, const IViewPtr& view,
                               const std::vector<TransactionJournal::Checkin::Change>& changes,
                               const std::string& transactionId, const CommandBase::Commands_t& commands) {
  TransactionJournal::Checkin checkin;
  // Marks where a later search starts. Changes up to this id came before the check-in and cannot
  // belong to it.
  checkin.after = Library::LastChangeID(agent.GetWorkspace());
  checkin.changes = changes;
  // An edit's record alone would match another writer's edit of the object.
  for (const TransactionJournal::Checkin::Change& c : changes) {
    if (c.op != ChangeRecord::Edited) continue;
    checkin.digests.push_back({c.type, c.object, databridge::Sha256Hex(Library::StoredProperties(
                                                     view, IPersistentObject::ID(static_cast<std::uint16_t>(c.type), c.object)))});
  }
  // Taken now because the commands have already produced their results and a later attempt may run
  // in a process that no longer has them. The position in the list ties each result to its
  // command.
  for (const auto& command : commands) checkin.results.emplace_back(command->GetErrorCode(), command->GetResult());
  try {
    m_journal->WriteCheckin(transactionId, checkin);
  } catch (const TransactionJournal::Unwritable& e) {
    // The two error types are accounted differently: AccountAndRethrow leaves FolderUnwritable out
    // of the counters, while DataFetchError adds to the data errors.
    throw DataBridgeExceptions::FolderUnwritable(std::string("Could not record the check-in: ") + e.what());
  } catch (const std::exception& e) {
    throw DataBridgeExceptions::DataFetchError(std::string("Could not record the check-in: ") + e.what());
  }
}

namespace databridge {
// Enough for the commits whose notices may still be on their way.
constexpr std::size_t kOwnCheckinsKept = 16;
}  // namespace databridge

std::uint64_t DataBridge::NoteOwnCheckin(std::vector<TransactionJournal::Checkin::Change> changes) {
  // The records are later compared with == against a view's sorted list, so both sides must be in
  // the same order.
  std::sort(changes.begin(), changes.end());
  std::lock_guard<std::mutex> lock(m_ownLock);
  // When 16 entries are held, the oldest goes before the new one comes in. A notice that arrives
  // for a dropped check-in is then no longer recognised and is treated as another writer's, which
  // costs a rebuild but misses no change.
  if (m_ownCheckins.size() >= databridge::kOwnCheckinsKept) m_ownCheckins.pop_front();
  // The trailing 0 is the view number and marks the check-in as pending. The count is raised
  // before use, which keeps 0 free as CommitTransaction's sign for "none noted".
  m_ownCheckins.push_back({++m_ownCheckinCount, std::move(changes), 0});
  return m_ownCheckinCount;
}

// Settles a noted check-in: view 0 removes it, any other value becomes its view number. An entry
// that NoteOwnCheckin has meanwhile pushed out is simply not found, and nothing happens. The
// return after the erase matters, as the iterator is no longer valid.
void DataBridge::OwnCheckinDone(std::uint64_t number, std::uint32_t view) {
  std::lock_guard<std::mutex> lock(m_ownLock);
  for (auto it = m_ownCheckins.begin(); it != m_ownCheckins.end(); ++it) {
    if (it->number != number) continue;
    if (view == 0) {
      m_ownCheckins.erase(it);
    } else {
      it->view = view;
    }
    return;
  }
}

// Answers true only if there are new changes to the build data and every view holding them came
// from this process's own commits. Say view 7 is a noted check-in and view 8 changed only users: 8
// is dropped and the answer is true. If view 9 then holds a URL change that matches no noted
// check-in, the answer is false. Each successful look also moves the starting point for the next
// one.
bool DataBridge::OnlyOwnChangesSinceLastLook() {
  std::uint32_t after = 0;
  bool known = false;
  {
    // Copied out under the lock so that the broker calls that follow run without it, and commits
    // can go on noting their check-ins.
    std::lock_guard<std::mutex> lock(m_ownLock);
    after = m_lastLook;
    known = m_lastLookKnown;
  }
  // The newest change the workspace has been told of (its notice runs this)
  // is read first: one read beyond it is judged now and again next time,
  // never skipped.
  std::uint32_t newest = 0;
  std::map<std::uint32_t, std::vector<TransactionJournal::Checkin::Change>> byView;
  try {
    const IWorkspacePtr workspace = m_pBrokerAgent->GetWorkspace();
    newest = Library::LastChangeID(workspace);
    // Without a known starting point there is nothing to compare with. The changes are not read,
    // the look only sets a new starting point, and the answer is false.
    if (known) {
      std::set<std::uint32_t> dataViews;
      for (const ChangeRecord& r : Library::ChangesAfter(workspace, after)) {
        // All records of a view are kept, not just those of the three data types, because a
        // pending check-in is recognised by its complete list. A commit that touches a URL and
        // some other object would otherwise never match.
        byView[r.GetViewID()].push_back(RecordedChange(r));
        const int type = r.GetObjectID().m_Type;
        if (type == databridge::kCategoryType || type == databridge::kCustomUrlType ||
            type == databridge::kCustomIpType) {
          dataViews.insert(r.GetViewID());
        }
      }
      // Another writer's views that change none of the data the database is
      // built from (the directory agent's users, the service's own objects)
      // are no other instance's build.
      for (auto it = byView.begin(); it != byView.end();) {
        // Erasing from a map invalidates only the erased iterator, and erase returns the following
        // one, so the loop header has no step of its own.
        it = dataViews.count(it->first) != 0 ? std::next(it) : byView.erase(it);
      }
    }
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Cannot read the broker's changes; the data is rebuilt: " << e.what());
    std::lock_guard<std::mutex> lock(m_ownLock);
    // With the starting point marked unknown, the next successful look answers false as well and
    // only sets a new one, so changes missed by this failed read are not taken for the service's
    // own.
    m_lastLookKnown = false;
    return false;
  }
  std::lock_guard<std::mutex> lock(m_ownLock);
  // Moved on even if the answer below is false: these changes are covered by the caller's rebuild
  // and need not be judged again.
  m_lastLook = newest;
  m_lastLookKnown = true;
  // Nothing new (a reconnection, a broker started afresh) is no proof.
  if (!known || byView.empty()) return false;
  // One view that cannot be attributed is enough to answer false.
  for (auto& entry : byView) {
    std::sort(entry.second.begin(), entry.second.end());
    auto own = std::find_if(m_ownCheckins.begin(), m_ownCheckins.end(),
                            [&](const OwnCheckin& c) { return c.view == entry.first; });
    // A check-in whose answer is still on its way is known by its records:
    // another writer's view cannot hold the same ones while it is pending.
    if (own == m_ownCheckins.end()) {
      own = std::find_if(m_ownCheckins.begin(), m_ownCheckins.end(),
                         [&](const OwnCheckin& c) { return c.view == 0 && c.changes == entry.second; });
      if (own == m_ownCheckins.end()) return false;
      // Storing the number takes the entry out of the pending ones, so it cannot vouch for a
      // second view with equal records.
      own->view = entry.first;
    }
  }
  return true;
}

// Looks for a transaction's earlier check-in when the original commands are no longer at hand. On
// true, commands is replaced by plain CommandBase objects holding the recorded codes and results;
// on false it is left as it was. No journal or no record means false without contacting the
// broker.
bool DataBridge::FindCheckin(const std::string& transactionId, CommandBase::Commands_t& commands) {
  TransactionJournal::Checkin checkin;
  if (!m_journal || !m_journal->ReadCheckin(transactionId, checkin)) return false;
  try {
    CommandBase::Commands_t recorded;
    // CheckedInBefore writes results into existing objects, so one empty command is made for each
    // recorded result first.
    for (std::size_t i = 0; i < checkin.results.size(); ++i) recorded.push_back(std::make_shared<CommandBase>());
    std::shared_ptr<BrokerAgent> agent = OpenTransactionAgent();
    if (!CheckedInBefore(*agent, transactionId, recorded)) return false;
    commands = recorded;
    return true;
  } catch (...) {
    AccountAndRethrow("looking for an earlier check-in of transaction ID: ");
  }
}

// Decides whether the broker already has the check-in the journal describes and, if so, copies the
// recorded results into the commands. It needs a journal, which both callers make sure of. If the
// broker cannot be read it throws instead of answering, because a wrong "no" would apply the
// transaction twice.
bool DataBridge::CheckedInBefore(BrokerAgent& agent, const std::string& transactionId,
                                 CommandBase::Commands_t& commands) {
  TransactionJournal::Checkin checkin;
  if (!m_journal->ReadCheckin(transactionId, checkin)) return false;
  std::vector<TransactionJournal::Checkin::Change> wanted = checkin.changes;
  std::sort(wanted.begin(), wanted.end());
  // Its check-in made one view holding exactly its records: created objects
  // carry ids reserved for it alone, and what it changed or deleted stayed
  // checked out to it until then. Once its check-outs were lost, another
  // writer's edit of the same objects makes the same records: the view
  // must also hold what it wrote (records without digests: the records
  // alone decide, as they were written to be read).
  std::uint32_t found = 0;
  // A check-in that changed nothing leaves no view to look for. Its record alone counts, and found
  // stays 0.
  if (!wanted.empty()) {
    std::map<std::uint32_t, std::vector<TransactionJournal::Checkin::Change>> byView;
    try {
      for (const ChangeRecord& r : Library::ChangesAfter(agent.GetWorkspace(), checkin.after)) {
        byView[r.GetViewID()].push_back(RecordedChange(r));
      }
    } catch (const std::exception& e) {
      agent.HandleException(e);
      throw DataBridgeExceptions::DataFetchError(std::string("Could not read the broker's changes: ") + e.what());
    }
    std::uint32_t other = 0;
    for (auto& entry : byView) {
      std::sort(entry.second.begin(), entry.second.end());
      // The lists must be equal, not merely overlap. If the check-in edited object 5 and created
      // object 9, a view holding only the edit of 5 is passed over, and so is one with a third
      // change.
      if (entry.second != wanted) continue;
      if (HoldsWhatWasWritten(agent, entry.first, checkin.digests)) {
        found = entry.first;
        break;
      }
      // Remembers a view with the same records but different stored values, only to log a more
      // exact reason below.
      other = entry.first;
    }
    if (found == 0) {
      if (other != 0) {
        DIAG_LOG(m_logger, kstr::diag::LV_WARN, "The broker's view " << other << " has the records of transaction "
                                                << transactionId << "'s check-in but not what it wrote (another "
                                                << "writer's edit of the same objects): it is made again");
      } else {
        DIAG_LOG(m_logger, LV_INFO, "The broker does not have transaction "
                                        << transactionId << " from an earlier attempt: it is made again");
      }
      // The old record goes before the commands run again. The new attempt writes its own with a
      // fresh starting point, and if it never gets that far no stale record is left to be searched
      // for.
      m_journal->RemoveCheckin(transactionId);
      return false;
    }
  }
  // Results are matched by position. A command beyond the recorded ones gets OK, as the check-in
  // as a whole is known to have gone through.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i < checkin.results.size()) {
      commands[i]->SetErrorCode(static_cast<CommandBase::ERRORCODE_t>(checkin.results[i].first));
      commands[i]->SetResult(checkin.results[i].second);
    } else {
      commands[i]->SetErrorCode(CommandBase::OK);
    }
  }
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, "The broker has transaction " << transactionId << " from an earlier attempt"
                                          << (found ? " (view " + std::to_string(found) + ")" : std::string())
                                          << ": counted as applied");
  return true;
}

// Compares the objects a view stored with the recorded digests. True means they match or cannot be
// compared any more, false means at least one differs, and a DataFetchError means the question
// stays open and the commit has to wait.
bool DataBridge::HoldsWhatWasWritten(BrokerAgent& agent, std::uint32_t viewId,
                                     const std::vector<TransactionJournal::Checkin::Digest>& digests) {
  if (digests.empty()) return true;
  // Kept for the probe further down, which needs some object to read from the newest view.
  const IPersistentObject::ID first(static_cast<std::uint16_t>(digests[0].type), digests[0].object);
  try {
    const IViewPtr view = agent.GetWorkspace()->CreateView(viewId);
    for (const TransactionJournal::Checkin::Digest& d : digests) {
      const IPersistentObject::ID id(static_cast<std::uint16_t>(d.type), d.object);
      if (databridge::Sha256Hex(Library::StoredProperties(view, id)) != d.sha256) return false;
    }
    return true;
  } catch (const OutOfSyncException& e) {
    // Only this code can mean that the view itself is gone. Any other one is a broker problem that
    // may pass, so no verdict is given.
    if (e.GetCode() != OutOfSyncException::ServerProblem) {
      agent.HandleException(e);
      throw DataBridgeExceptions::DataFetchError("Could not read the broker's view " + std::to_string(viewId) + ": " +
                                                 e.what());
    }
    // The broker drops views nobody has read for a while: when the newest
    // one reads, this one is gone, and the records decide as they did
    // before digests were kept (waiting would hold every later commit).
    try {
      // The value read is thrown away; what counts is whether the read works. If the newest view
      // fails too, the trouble is the broker's and not this one view's, and the error is passed
      // on.
      Library::StoredProperties(agent.GetWorkspace()->CreateView(IWorkspace::LatestView), first);
    } catch (const std::exception& latest) {
      agent.HandleException(latest);
      throw DataBridgeExceptions::DataFetchError("Could not read the broker's view " + std::to_string(viewId) + ": " +
                                                 e.what());
    }
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "The broker's view " << viewId << " cannot be read any more (" << e.what()
                                            << "): what its objects stored is not compared, its records decide");
    return true;
  } catch (const std::exception& e) {
    agent.HandleException(e);
    throw DataBridgeExceptions::DataFetchError("Could not read the broker's view " + std::to_string(viewId) + ": " +
                                               e.what());
  }
}

// Notes the agent's logon in the journal so that, if the process is killed in mid-commit, the next
// commit can end it and free its check-outs. An empty result means there is nothing to end later,
// either because there is no journal or because the workspace gave no key.
std::string DataBridge::RecordLogon(BrokerAgent& agent) {
  if (!m_journal) return std::string();
  const std::string key = Library::LogonKey(agent.GetWorkspace());
  if (key.empty()) return key;
  {
    std::lock_guard<std::mutex> lock(m_logonLock);
    // Claimed before it is journaled. In the other order, EndLeftLogons on another thread could
    // read the key from the journal, find nobody claiming it and end the logon this commit is
    // using.
    m_liveLogons.insert(key);
  }
  try {
    m_journal->AddLogon(key);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(m_logonLock);
      // The claim is taken back, since the caller gets no key and would never release it.
      m_liveLogons.erase(key);
    }
    // Nothing is checked out yet: the agent's end logs it off.
    const std::string message = std::string("Could not record the broker logon: ") + e.what();
    // One handler serves both error kinds because the claim has to be undone in either case; the
    // cast then picks the exception type.
    if (dynamic_cast<const TransactionJournal::Unwritable*>(&e) != nullptr) {
      throw DataBridgeExceptions::FolderUnwritable(message);
    }
    throw DataBridgeExceptions::DataFetchError(message);
  }
  return key;
}

// Journals an id before it is registered. A failure is thrown and so stops StartTransaction before
// the broker has heard of the id; without a journal it does nothing.
void DataBridge::RecordId(const std::string& id) {
  if (!m_journal) return;
  try {
    m_journal->AddRegisteredId(id);
  } catch (const TransactionJournal::Unwritable& e) {
    // The id was never given to anyone: the answer does not name it.
    throw DataBridgeExceptions::FolderUnwritable(std::string("Could not record a new transaction: ") + e.what() +
                                                 "; try again later");
  } catch (const std::exception& e) {
    throw DataBridgeExceptions::DataFetchError("Could not record transaction " + id + ": " + e.what());
  }
}

// Drops the record of an id the broker refused. Errors are logged and not thrown, so
// StartTransaction can still report the locked transaction, which is what its caller has to know.
void DataBridge::ForgetId(const std::string& id) {
  if (!m_journal) return;
  try {
    m_journal->RemoveRegisteredId(id);
  } catch (const std::exception& e) {
    // Left recorded: the next start asks the broker to release it, in vain.
    DIAG_LOG(m_logger, dynamic_cast<const TransactionJournal::Unwritable*>(&e) != nullptr ? LV_DEBUG : LV_ERROR,
             "Could not drop transaction " << id << " from the journal: " << e.what());
  }
}

// Ends a logon at the broker, takes it out of the journal and releases the claim. The caller must
// have claimed the key in m_liveLogons beforehand. On failure it returns false with the reason in
// failure instead of throwing.
bool DataBridge::EndLogon(const std::string& key, std::string& failure) {
  bool ended = false;
  try {
    Library::EndLogon(key);
    // Only after the broker has ended the logon: if that throws, the record remains and a later
    // EndLeftLogons can try again.
    m_journal->RemoveLogon(key);
    ended = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard<std::mutex> lock(m_logonLock);
  // Released on success and failure alike. A claim kept after a failure would make every later
  // EndLeftLogons in this process skip the key.
  m_liveLogons.erase(key);
  return ended;
}

// Called once the commit's agent is gone. Failure is logged but not passed on, because the
// commit's own outcome is settled by then and must not be hidden behind a cleanup error.
void DataBridge::EndRecordedLogon(const std::string& key) {
  if (key.empty()) return;
  std::string failure;
  // A logoff the agent's end could not make.
  if (!EndLogon(key, failure)) {
    // One RuleDesk's stop cut short is the stop's, not a failure.
    const bool stopping = failure.find(kstr::PolicyBroker::PolicyDB::kClientStopsText) != std::string::npos;
    DIAG_LOG(m_logger, stopping ? LV_INFO : LV_ERROR,
             "A commit's broker logon could not be ended yet (" << failure << "); the next commit ends it");
  }
}

// Ends the journaled logons that no running commit holds and returns how many were ended. An
// unreadable journal gives 0 and lets the commit try its luck, and one logon that cannot be ended
// does not keep the others from being tried.
size_t DataBridge::EndLeftLogons() {
  if (!m_journal) return 0;
  size_t ended = 0;
  std::vector<std::string> keys;
  try {
    keys = m_journal->Logons();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Cannot read the recorded broker logons: " << e.what());
    return 0;
  }
  for (const std::string& key : keys) {
    {
      // Claimed: a commit of this process holds it, or another caller ends it.
      std::lock_guard<std::mutex> lock(m_logonLock);
      // The insert tests and claims in a single step under the lock: second is false when the key
      // is already there. Two commits starting together therefore never end the same logon twice.
      // EndLogon releases the claim.
      if (!m_liveLogons.insert(key).second) continue;
    }
    std::string failure;
    if (EndLogon(key, failure)) {
      ++ended;
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Ended a broker logon an earlier commit left, with its check-outs");
    } else {
      DIAG_LOG(m_logger, LV_ERROR, "Cannot end a broker logon an earlier commit left, whose check-outs hold later "
                                   "commits off: " << failure);
    }
  }
  return ended;
}

// The total is not kept up as errors happen, so each report has to call this before showing it.
// With 2 connection errors, 1 locked transaction and the rest at zero it gives 3.
uint32_t DataBridge::SumErrors() {
  m_numTotalErrors = m_numConnectionErrors + m_numGeneralErrors + m_numLockTransactions + m_numTransactionErrors +
                     m_numDataErrors;
  return m_numTotalErrors;
}

// Writes the counters as styled JSON. The sizes describe the most recent successful call of each
// query and are 0 until there has been one; the error counts add up over time.
void DataBridge::GetStatus(std::string& status) {
  DIAG_LOG(m_logger, LV_DEBUG, "GetStatus()");
  const uint32_t total = SumErrors();
  Json::Value root(Json::objectValue);
  root["Total categories from last call"] = Json::UInt(m_sizeGetAllCategories);
  root["Total API-managed categories from last call"] = Json::UInt(m_sizeGetApiCategories);
  root["Total URLs from last call"] = Json::UInt(m_sizeGetAllUrls);
  root["Total IP addresses from last call"] = Json::UInt(m_sizeGetAllIps);
  root["Total errors"] = Json::UInt(total);
  root["Total non-specialized Errors"] = Json::UInt(m_numGeneralErrors);
  root["Total connection errors"] = Json::UInt(m_numConnectionErrors);
  root["Total locked transaction errors"] = Json::UInt(m_numLockTransactions);
  root["Total transaction errors"] = Json::UInt(m_numTransactionErrors);
  root["Total data fetch errors"] = Json::UInt(m_numDataErrors);
  status = kstr::json::StyledText(root);
}

// Reports the same figures as GetStatus, with a colon and blank added to each label. A counter
// added to one of them belongs in the other too.
void DataBridge::HandleInspection(kstr::diag::KxInspector& inspector) {
  const uint32_t total = SumErrors();
  inspector.report("Total categories from last call: ", std::to_string(m_sizeGetAllCategories.load()));
  inspector.report("Total API-managed categories from last call: ", std::to_string(m_sizeGetApiCategories.load()));
  inspector.report("Total URLs from last call: ", std::to_string(m_sizeGetAllUrls.load()));
  inspector.report("Total IP addresses from last call: ", std::to_string(m_sizeGetAllIps.load()));
  inspector.report("Total errors: ", std::to_string(total));
  inspector.report("Total non-specialized Errors: ", std::to_string(m_numGeneralErrors.load()));
  inspector.report("Total connection errors: ", std::to_string(m_numConnectionErrors.load()));
  inspector.report("Total locked transaction errors: ", std::to_string(m_numLockTransactions.load()));
  inspector.report("Total transaction errors: ", std::to_string(m_numTransactionErrors.load()));
  inspector.report("Total data fetch errors: ", std::to_string(m_numDataErrors.load()));
}

// Resets only what the reports show. The noted check-ins, the last look, the unsettled ids and the
// claimed logons steer later behaviour and are left alone.
void DataBridge::ClearInspectors() {
  m_sizeGetAllCategories = 0;
  m_sizeGetApiCategories = 0;
  m_sizeGetAllUrls = 0;
  m_sizeGetAllIps = 0;
  m_numTotalErrors = 0;
  m_numGeneralErrors = 0;
  m_numConnectionErrors = 0;
  m_numLockTransactions = 0;
  m_numTransactionErrors = 0;
  m_numDataErrors = 0;
}

// Like AccountAndRethrow, it must be called from a catch block and does not return normally. An
// ApiException keeps its type and text, while any other std::exception is logged in full after the
// prefix and replaced by a DataFetchError with the fixed message, so the broker's wording stays in
// the log.
void DataBridge::QueryFailed(const std::string& prefix, const char* message) {
  ++m_numDataErrors;
  try {
    throw;
  } catch (const ApiDefinitions::ApiException& e) {
    DIAG_LOG(m_logger, LV_ERROR, e.what());
    throw;
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, prefix << e.what());
    throw DataBridgeExceptions::DataFetchError(message);
  }
}

// The caller must hold the view lock. It exists apart from GetApiCategories so that
// GetCustomDatabaseData can include the categories in its own locked section. Records are
// appended, and the returned size covers whatever the list already held.
size_t DataBridge::GetApiCategories_NoLock(ApiDefinitions::Categories_t& apiCats) {
  DIAG_LOG(m_logger, LV_DEBUG, "GetApiCategories() - Started");
  try {
    CollectionPtr<MXE::ICategory> cats = m_pBrokerAgent->GetRootRole()->GetCategories();
    for (Collection<MXE::ICategory>::Iterator it = cats->GetIterator(); !it.AtEnd(); it.Next()) {
      if (!it.Current()->IsAddedByAPI()) continue;
      apiCats.push_back(databridge::MakeCategory(*it.Current(), ApiDefinitions::OWNER_API, true));
    }
    databridge::BuildSubCategories(apiCats);
    m_sizeGetApiCategories = static_cast<uint32_t>(apiCats.size());
  } catch (...) {
    QueryFailed("Failed to get API-managed categories: ", "Failed to get API-managed categories");
  }
  DIAG_LOG(m_logger, LV_DEBUG, "GetApiCategories() - Finished");
  return apiCats.size();
}

size_t DataBridge::GetApiCategories(ApiDefinitions::Categories_t& apiCats) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  return GetApiCategories_NoLock(apiCats);
}

// Collects the root role's categories first and then those of each sub-role of the SA role, with
// the sub-role's name as owner. Records are appended to allCats, all under one hold of the view
// lock.
size_t DataBridge::GetAllCategories(ApiDefinitions::Categories_t& allCats) {
  DIAG_LOG(m_logger, LV_DEBUG, "GetAllCategories() - Started");
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    refcnt_ptr<MXE::IRole> root = m_pBrokerAgent->GetRootRole();
    refcnt_ptr<MXE::IRole> sa = m_pBrokerAgent->GetSARole();
    CollectionPtr<MXE::ICategory> cats = root->GetCategories();
    for (Collection<MXE::ICategory>::Iterator it = cats->GetIterator(); !it.AtEnd(); it.Next()) {
      const bool api = it.Current()->IsAddedByAPI();
      allCats.push_back(databridge::MakeCategory(*it.Current(), api ? ApiDefinitions::OWNER_API : "Valdermoor", api));
    }
    CollectionPtr<MXE::IRole> roles = sa->GetSubRoles();
    for (Collection<MXE::IRole>::Iterator r = roles->GetIterator(); !r.AtEnd(); r.Next()) {
      const std::string owner = r.Current()->GetName();
      CollectionPtr<MXE::ICategory> own = r.Current()->GetCategories();
      for (Collection<MXE::ICategory>::Iterator it = own->GetIterator(); !it.AtEnd(); it.Next()) {
        allCats.push_back(databridge::MakeCategory(*it.Current(), owner, it.Current()->IsAddedByAPI()));
      }
    }
    // Has to wait until both passes are done: a sub-role's category can have its parent among the
    // root role's, and the two are linked only if both are in the list.
    databridge::BuildSubCategories(allCats);
    m_sizeGetAllCategories = static_cast<uint32_t>(allCats.size());
  } catch (...) {
    QueryFailed("Failed to get all categories: ", "Failed to get all categories");
  }
  DIAG_LOG(m_logger, LV_DEBUG, "GetAllCategories() - Finished");
  return allCats.size();
}

// Replaces urls with the root role's entries for the category. An unknown id is an error and not
// an empty result, so a caller can tell a category without URLs from one that does not exist.
size_t DataBridge::GetURLs(ApiDefinitions::CATEGORY_ID catId, ApiDefinitions::Urls_t& urls) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    IViewPtr view = m_pBrokerAgent->GetView();
    if (!view) throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
    refcnt_ptr<MXE::ICategory> category = databridge::FindCategory(view, catId);
    if (!category) {
      urls.clear();
      throw DataBridgeExceptions::InvalidInput("DataBridge::GetURLs(): Category external ID " +
                                               std::to_string(catId) + " does not exist");
    }
    urls = m_pBrokerAgent->GetRootRole()->GetCustomizedUrlsByCategory(*category);
  } catch (...) {
    QueryFailed("Failed to get URLs data for category external ID " + std::to_string(catId) + ": ",
                "Failed to get URL data");
  }
  return urls.size();
}

// Appends to ips, unlike GetURLs, which overwrites its list. Each stored entry becomes a pair,
// with a single address given as both ends.
size_t DataBridge::GetIPs(ApiDefinitions::CATEGORY_ID catId, ApiDefinitions::IPs_t& ips) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    IViewPtr view = m_pBrokerAgent->GetView();
    if (!view) throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
    refcnt_ptr<MXE::ICategory> category = databridge::FindCategory(view, catId);
    if (!category) {
      ips.clear();
      throw DataBridgeExceptions::InvalidInput("DataBridge::GetIPs(): Category external ID " +
                                               std::to_string(catId) + " does not exist");
    }
    for (const std::string& entry : m_pBrokerAgent->GetRootRole()->GetCustomizedIpsByCategory(*category)) {
      ips.push_back(databridge::SplitRange(entry));
    }
  } catch (...) {
    QueryFailed("Failed to get IP address data for category external ID " + std::to_string(catId) + ": ",
                "Failed to get IP address data");
  }
  return ips.size();
}

// Appends one record for each credential object in the view. The values are copied into plain
// strings, so the list can be used after the view lock is released.
size_t DataBridge::GetApiCredentials(ApiDefinitions::Creds_t& creds) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    IViewPtr view = m_pBrokerAgent->GetView();
    if (!view) throw DataBridgeExceptions::DataFetchError("Workspace's view has not been created");
    CollectionPtr<MXE::IApiCredential> all = view->GetAllObjects<MXE::IApiCredential>();
    for (Collection<MXE::IApiCredential>::Iterator it = all->GetIterator(); !it.AtEnd(); it.Next()) {
      ApiDefinitions::Credential credential;
      credential.m_username = it.Current()->GetUserName();
      credential.m_password = it.Current()->GetPassword();
      creds.push_back(std::move(credential));
    }
  } catch (...) {
    QueryFailed("Failed to get Management API credential data: ", "Failed to get Management API credential data");
  }
  return creds.size();
}

// Gathers everything a custom database is built from. The view lock is held throughout, so the
// categories, URLs and IPs all come from the same state of the view and no URL refers to a
// category added in between. buildData must not be null, and its lists are appended to.
void DataBridge::GetCustomDatabaseData(const std::unique_ptr<ApiDefinitions::BuildCategoryData_t>& buildData) {
  kstr::Lock<kstr::Mutex> lock(m_pBrokerAgent->GetViewLock());
  try {
    GetApiCategories_NoLock(buildData->m_categories);
    refcnt_ptr<MXE::IRole> root = m_pBrokerAgent->GetRootRole();

    // The broker stores texts by category, but the build needs categories by text, so the map
    // turns them round. If category 5 holds "a" and "b" and category 7 holds "b", the result is
    // a:[5] and b:[5, 7].
    std::unordered_map<std::string, ApiDefinitions::CategoryIds_t> urls;
    CollectionPtr<MXE::ICustomizedUrl> urlObjects = root->GetCustomizedUrls();
    for (Collection<MXE::ICustomizedUrl>::Iterator it = urlObjects->GetIterator(); !it.AtEnd(); it.Next()) {
      const ApiDefinitions::CATEGORY_ID id = databridge::Id(*it.Current()->GetCategory());
      const std::vector<std::string> texts = it.Current()->GetStringSequence();
      for (size_t i = 0; i < texts.size(); ++i) urls[texts[i]].push_back(id);
    }
    for (auto& entry : urls) {
      // The text is the map's const key and has to be copied, while the id list can be moved
      // because the map is not used again. An unordered_map has no set order, so nothing may rely
      // on the order of m_urls or m_ips.
      buildData->m_urls.push_back(ApiDefinitions::BuildUrl{entry.first, std::move(entry.second)});
    }

    std::unordered_map<std::pair<std::string, std::string>, ApiDefinitions::CategoryIds_t, databridge::PairHash> ips;
    CollectionPtr<MXE::ICustomizedIp> ipObjects = root->GetCustomizedIps();
    for (Collection<MXE::ICustomizedIp>::Iterator it = ipObjects->GetIterator(); !it.AtEnd(); it.Next()) {
      const ApiDefinitions::CATEGORY_ID id = databridge::Id(*it.Current()->GetCategory());
      const std::vector<std::string> texts = it.Current()->GetStringSequence();
      // Keyed by the split pair and not by the stored text, so "a" and "a-a" fall together into
      // one entry with the categories of both.
      for (size_t i = 0; i < texts.size(); ++i) ips[databridge::SplitRange(texts[i])].push_back(id);
    }
    for (auto& entry : ips) buildData->m_ips.push_back(ApiDefinitions::BuildIp{entry.first, std::move(entry.second)});

    if (ApiIniParameters::itself().GetDebugDataOutput()) databridge::WriteDebugReport(*buildData);
    m_sizeGetApiCategories = static_cast<uint32_t>(buildData->m_categories.size());
    // Can be lower than the number of entries in m_urls, because an address stored under every
    // protocol counts once. The IP count below is the plain number of distinct ranges.
    m_sizeGetAllUrls = databridge::UrlsAsNamed(buildData->m_urls);
    m_sizeGetAllIps = static_cast<uint32_t>(buildData->m_ips.size());
    DIAG_LOG(m_logger, LV_DEBUG, "GetCustomDatabaseData() - Total API-managed categories: " << m_sizeGetApiCategories);
    DIAG_LOG(m_logger, LV_DEBUG, "GetCustomDatabaseData() - Total URLs: " << m_sizeGetAllUrls);
    DIAG_LOG(m_logger, LV_DEBUG, "GetCustomDatabaseData() - Total IP addresses: " << m_sizeGetAllIps);
  } catch (...) {
    QueryFailed("Failed to get all build data: ", "Failed to get all build data");
  }
}
