// The route handlers of ApiService and the query readers they use.
#include <string>
#include <vector>

#include "ApiService.h"
#include "CategoryNumber.h"
#include "DataBridgeExceptions.h"
#include "JsonExceptions.h"
#include "JsonParser.h"
#include "JsonResponse.h"
#include "KxUrl.h"

namespace apiservicehandlers {

// Changes only the letters A to Z, byte by byte, so the result has the length of the input and
// other bytes, such as those of UTF-8 letters, stay as they are. GetAllUrlsIpsUnderCategory counts
// on the equal length: it finds a value in the lowered text and cuts it from the unlowered one at
// the same offsets.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Folds ASCII letters only: names that differ in the case of an accented letter do not match. The
// size test comes first and spares two copies for names that cannot be equal.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

std::string Decode(const std::string& text) {
  std::string decoded;
  KxUrl::unescapeString(text, decoded);
  return decoded;
}

// Blanks here are spaces alone; a tab or line break stays part of the value.
bool IsTrimmed(char c) { return c == ' ' || c == '"'; }

// A broker outage is told by its record (DataBridgeExceptions::ConnectionError
// Quiet()), and a folder that refuses records by the journal's, not once
// more by each request that meets it.
kstr::diag::KxLevel WarnUnlessTold(const ApiDefinitions::ApiException& e) {
  // Tested before the connection case, since it needs no Quiet() check. An exception of neither
  // kind, or a connection error that is not quiet, is logged as a warning.
  if (dynamic_cast<const DataBridgeExceptions::FolderUnwritable*>(&e) != nullptr) return kstr::diag::LV_DEBUG;
  const auto* connection = dynamic_cast<const DataBridgeExceptions::ConnectionError*>(&e);
  return connection != nullptr && connection->Quiet() ? kstr::diag::LV_DEBUG : kstr::diag::LV_WARN;
}

}  // namespace apiservicehandlers

using apiservicehandlers::WarnUnlessTold;

using apiservicehandlers::LowerAscii;

// The common end of a failed request: logs, adds one line to the error answer and sets the status
// from the exception's own code. It only fills errors and status; the handler builds the JSON body
// from them afterwards. Called twice in one request, it keeps both messages but the last status.
void ApiService::HandleApiException(const ApiDefinitions::ApiException& e, std::vector<std::string>& errors,
                                    uint16_t& status) {
  DIAG_LOG(m_logger, WarnUnlessTold(e), e.what());
  errors.push_back(e.what());
  Count(m_numErrors);
  status = e.code();
}

// Ends a request whose transaction the manager reported as timed out. The broker may still hold
// the registration, so it is asked to let the id go. If that fails too, the client gets both
// messages, the status of the second failure replaces that of the timeout, and the id is kept for
// a later release.
void ApiService::HandleTimeout(const ApiDefinitions::ApiException& e, const std::string& id,
                               std::vector<std::string>& errors, uint16_t& status) {
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, e.what());
  Count(m_numTransactionTimeouts);
  errors.push_back(e.what());
  status = e.code();
  try {
    m_spDataBridge->ClearTransaction(id);
    // Comes after the broker's release on purpose: a release that raises skips this line, so the
    // record of the id survives until the broker has let it go.
    ForgetRegisteredId(id);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Cleared transaction from DataBridge for " << id);
  } catch (const ApiDefinitions::ApiException& clear) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Error clearing transaction: " << clear.what());
    errors.push_back(clear.what());
    Count(m_numErrors);
    status = clear.code();
    KeepToRelease(id);
  }
}

// Finds the value without copying it, so that a caller can apply the range to another text of the
// same layout. With key "k" and text k= "ab"&n=1 the key is at 0 and "=" at 1; the value first
// spans 2 to 7, and trimming the space and the quotes leaves position 4 and length 2. The match is
// case-sensitive, so callers pass lowered text. The two outputs are written only on success.
void ApiService::FindValueRange(const std::string& key, const std::string& text, size_t& position, size_t& length) {
  const size_t at = text.find(key);
  if (at == std::string::npos) {
    const std::string message = "No value found for key" + key;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, message);
    throw JsonExceptions::KeyNotFoundError(message);
  }
  // The first occurrence of the key decides: "=" must follow it directly, so key "k" is refused in
  // k2=1. The size test guards the index when the text ends with the key itself.
  const size_t equals = at + key.size();
  if (equals >= text.size() || text[equals] != '=') {
    const std::string message = "Key not found, invalid CGI, or partial match caused error" + key;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, message);
    throw JsonExceptions::KeyNotFoundError(message);
  }
  // May equal the text's size when "=" is the last character. The search for "&" then finds
  // nothing, end becomes the size too, and the empty range is refused below.
  size_t begin = equals + 1;
  size_t end = text.find('&', begin);
  if (end == std::string::npos) end = text.size();
  while (begin < end && apiservicehandlers::IsTrimmed(text[begin])) ++begin;
  while (end > begin && apiservicehandlers::IsTrimmed(text[end - 1])) --end;
  // Nothing, or only blanks and double quotes.
  if (begin == end) {
    // Raises the same type as a missing key, so readers treat k= and k="" as if the key were
    // absent. A range handed back therefore has at least one character.
    const std::string message = "No value found - invalid length";
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, message);
    throw JsonExceptions::KeyNotFoundError(message);
  }
  position = begin;
  length = end - begin;
}

std::string ApiService::FindValueForKey(const std::string& key, const std::string& resourcePath) {
  size_t position = 0, length = 0;
  FindValueRange(key, resourcePath, position, length);
  return resourcePath.substr(position, length);
}

// Lowers the whole query, value included, so an id typed in capitals is looked up in lower case.
// Raises when there is no id; the commit and rollback handlers turn that into their error answer.
std::string ApiService::GetTransactionId(const std::string& resourcePath) {
  const std::string text = apiservicehandlers::Decode(LowerAscii(resourcePath));
  try {
    return FindValueForKey(s_TransactionIdString, text);
  } catch (const ApiDefinitions::ApiException& e) {
    // Counts before raising again. The new exception keeps the status code but replaces the
    // detailed text, so the client reads one fixed message whichever check failed.
    Count(m_numNoTransactionIdsFound);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No transaction ID found");
    throw ApiDefinitions::ApiException("No transaction ID found", e.code());
  }
}

// Never raises for a missing value: absent, empty or unrecognised means false, and GetStatus then
// clears the messages it has reported.
bool ApiService::GetNoFlush(const std::string& resourcePath) {
  try {
    const std::string value = FindValueForKey(s_NoFlush, apiservicehandlers::Decode(LowerAscii(resourcePath)));
    // Looks at the first character alone, which exists because an empty value raises earlier. As
    // the text was lowered, "1", "t" and "True" all give true, while "0" and "yes" give false.
    return value[0] == '1' || value[0] == 't';
  } catch (const ApiDefinitions::ApiException&) {
    return false;
  }
}

// Expects text already decoded and lowered by the caller, unlike GetTransactionId, which does both
// itself. An empty result can only mean that no name was given, since an empty value raises
// inside.
std::string ApiService::GetCatName(const std::string& resourcePath) {
  try {
    return FindValueForKey(s_CatNameString, resourcePath);
  } catch (const ApiDefinitions::ApiException&) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No category name found");
    return std::string();
  }
}

// Returns 0 for a missing id, which GetAllUrlsIpsUnderCategory answers with a bad request. The
// text must be decoded and lowered beforehand, as for GetCatName.
uint16_t ApiService::GetCatId(const std::string& resourcePath) {
  std::string value;
  try {
    value = FindValueForKey(s_CatIdString, resourcePath);
  } catch (const ApiDefinitions::ApiException&) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No category ID found");
    return 0;
  }
  return ruledesk::CategoryNumber(value);  // a refusal leaves the handler (500)
}

// Asks the data bridge for the full list on each call, then walks each top-level category followed
// by its children. The first match with a nonzero id wins, so the result is never 0; no match
// raises. A broker failure passes through to the handler.
ApiDefinitions::CATEGORY_ID ApiService::FindCatIdGivenName(const std::string& catName) {
  ApiDefinitions::Categories_t all;
  m_spDataBridge->GetAllCategories(all);
  for (const auto& top : all) {
    if (apiservicehandlers::EqualsIgnoreCase(top.m_name, catName)) {
      if (top.m_id != 0) return top.m_id;
      break;  // a top-level match without an id ends the search
    }
    for (const auto& child : top.m_subCats) {
      if (apiservicehandlers::EqualsIgnoreCase(child.m_name, catName)) {
        if (child.m_id != 0) return child.m_id;
        // Leaves the children of this top-level category only; the outer loop goes on with the
        // next one, unlike the break above.
        break;
      }
    }
  }
  const std::string message = "catID for category name '" + catName + "' not found";
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, message);
  throw JsonExceptions::KeyNotFoundError(message);
}

// The reverse lookup, in the same order and over the same two levels. A match with an empty name
// does not count: at the top level it ends the search, among children it ends that group. The
// result is never empty.
std::string ApiService::FindCatNameGivenId(ApiDefinitions::CATEGORY_ID catId) {
  ApiDefinitions::Categories_t all;
  m_spDataBridge->GetAllCategories(all);
  for (const auto& top : all) {
    if (top.m_id == catId) {
      if (!top.m_name.empty()) return top.m_name;
      break;
    }
    for (const auto& child : top.m_subCats) {
      if (child.m_id == catId) {
        if (!child.m_name.empty()) return child.m_name;
        break;
      }
    }
  }
  const std::string message = "CatName for category Id " + std::to_string(catId) + " not found";
  DIAG_LOG(m_logger, kstr::diag::LV_WARN, message);
  throw JsonExceptions::KeyNotFoundError(message);
}

// Collects the status of whichever components exist; each is tested because Init makes them and
// the answer should not depend on all being there. No broker bound is taken here, unlike in the
// handlers that query the broker.
uint16_t ApiService::GetStatus(const std::string& resourcePath, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "ApiService::GetStatus");
  Count(m_numStatus);
  std::vector<std::string> messages;
  if (m_spProcessTransaction) messages = m_spProcessTransaction->GetStatusMessages();
  std::vector<std::string> components;
  std::string text;
  if (m_spProcessTransaction) {
    m_spProcessTransaction->GetStatus(text);
    components.push_back(text);
  }
  if (m_spDataBridge) {
    m_spDataBridge->GetStatus(text);
    components.push_back(text);
  }
  if (m_spCatEngineMgr) {
    m_spCatEngineMgr->GetStatus(text);
    components.push_back(text);
  }
  {
    // Start may replace the REST service while a handler runs, so the pointer is tested and used
    // under one lock. The block ends before the JSON is built, which keeps the lock short.
    std::lock_guard<std::mutex> lock(m_restLock);
    if (m_pRestService) {
      m_pRestService->GetStatus(text);
      components.push_back(text);
    }
  }
  JsonResponse().CreateStatusResponse(messages, components, jsonData);
  // Cleared after the messages have been copied into the answer, so a client reading them with the
  // no-flush flag leaves them for the next reader.
  if (!GetNoFlush(resourcePath) && m_spProcessTransaction) m_spProcessTransaction->ClearStatusMessages();
  return ApiDefinitions::ApiException::OK;
}

// The shared body of the two category views, which differ in the counter and in the bridge method
// passed as a member pointer. The pointer is called on the bridge object, so a virtual method
// still reaches the implementation in use.
uint16_t ApiService::ViewCategories(const char* name, Counter& counter,
                                    size_t (IDataBridge::*query)(ApiDefinitions::Categories_t&),
                                    const std::string& resourcePath, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "ApiService::" << name << "  resourcePath=" << resourcePath);
  Count(counter);
  try {
    // The id is discarded, as a view needs no transaction. The call matters for its side effect: a
    // request without an id is counted and logged, and the exception is then dropped.
    GetTransactionId(resourcePath);
  } catch (const ApiDefinitions::ApiException&) {
  }
  jsonData.clear();
  std::vector<std::string> errors;
  uint16_t status = ApiDefinitions::ApiException::OK;
  // Must be a named local: the limit on this thread's broker calls lasts as long as the object, so
  // it has to live until the handler returns.
  const auto bound = BrokerBound();
  try {
    ApiDefinitions::Categories_t categories;
    ((*m_spDataBridge).*query)(categories);
    JsonResponse().CreateViewResponse(categories, jsonData);
  } catch (const ApiDefinitions::ApiException& e) {
    HandleApiException(e, errors, status);
  }
  // On failure the error answer takes the place of whatever the body held.
  if (status != ApiDefinitions::ApiException::OK) JsonResponse().CreateErrorResponse(errors, jsonData);
  return status;
}

uint16_t ApiService::GetApiCategories(const std::string& resourcePath, std::string& jsonData) {
  return ViewCategories("GetApiCategories", m_numGetAllApiCategories, &IDataBridge::GetApiCategories, resourcePath,
                        jsonData);
}

uint16_t ApiService::GetAllCategories(const std::string& resourcePath, std::string& jsonData) {
  return ViewCategories("GetAllCategories", m_numGetAllCategories, &IDataBridge::GetAllCategories, resourcePath,
                        jsonData);
}

// A category may be named or numbered; when both are given the name wins and the id is not read.
// Either way both are worked out, because the answer carries the name and the id.
uint16_t ApiService::GetAllUrlsIpsUnderCategory(const std::string& resourcePath, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO,
           "ApiService::" << "GetAllUrlsIpsUnderCategory" << "  resourcePath=" << resourcePath);
  Count(m_numGetAllUrlsIpsUnderCategory);
  std::vector<std::string> errors;
  uint16_t status = ApiDefinitions::ApiException::OK;
  const auto bound = BrokerBound();
  try {
    const std::string decoded = apiservicehandlers::Decode(resourcePath);
    const std::string lower = LowerAscii(decoded);
    const std::string lowerName = GetCatName(lower);
    ApiDefinitions::CATEGORY_ID id = 0;
    std::string name;
    if (!lowerName.empty()) {
      id = FindCatIdGivenName(lowerName);
      // The name as the client wrote it: the same place in the decoded text.
      size_t position = 0, length = 0;
      FindValueRange(s_CatNameString, lower, position, length);
      // For K="News" the lowered text is k="news"; position 3 and length 4 found there cut "News"
      // out of the decoded text, capitals intact.
      name = decoded.substr(position, length);
    } else {
      id = GetCatId(lower);
      if (id == 0) {
        throw ApiDefinitions::ApiException("No category name or id found", ApiDefinitions::ApiException::BAD_REQUEST);
      }
      name = FindCatNameGivenId(id);
    }
    ApiDefinitions::Urls_t urls;
    ApiDefinitions::IPs_t ips;
    // The two lists come from separate calls. The answer is built once both have succeeded, so a
    // failure of the second gives an error and not half a listing.
    m_spDataBridge->GetURLs(id, urls);
    m_spDataBridge->GetIPs(id, ips);
    JsonResponse().CreateViewResponse(name, id, urls, ips, jsonData);
  } catch (const ApiDefinitions::ApiException& e) {
    HandleApiException(e, errors, status);
  }
  if (status != ApiDefinitions::ApiException::OK) JsonResponse().CreateErrorResponse(errors, jsonData);
  return status;
}

// Registers a transaction at the broker, then opens it in the transaction manager under the id the
// broker gave. Ids left from earlier transactions are released first, and a refusal caused by one
// of them is retried once. The client gets the id, which it must send with its later requests.
uint16_t ApiService::StartTransaction(const std::string& /*resourcePath*/, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "ApiService::StartTransaction");
  Count(m_numStartTransactions);
  uint16_t status = ApiDefinitions::ApiException::OK;
  std::vector<std::string> errors;
  std::string id;
  bool stored = false;
  const auto bound = BrokerBound();
  try {
    jsonData.clear();
    // An id of this run's that the broker could not release yet would
    // refuse this start. One whose registration answered no one may land
    // later: the refusal names it, and then it goes.
    if (CollectLeftIds()) ReleaseLeftIds(false);
    std::string expired;
    // Taken before the call, not after: the answer proves something only about registrations
    // noticed before the call began.
    const std::uint64_t begun = BrokerCallBegins();
    try {
      id = m_spDataBridge->StartTransaction(expired);  // recorded before the broker holds it
    } catch (const DataBridgeExceptions::LockedTransaction& e) {
      // A refusal shows that the broker is answering, so the watch of unsettled registrations may
      // start running here as well as after a success.
      BrokerAnswered(begun);
      // True only for an id this instance keeps to release. Another client's transaction is left
      // alone and the refusal goes to the outer handler, as does a second refusal from the retry
      // below.
      if (!LetGoLeftId(e.HeldId())) throw;
      id = m_spDataBridge->StartTransaction(expired);
    }
    BrokerAnswered(begun);
    try {
      // The broker reports in expired the transaction it dropped to make room. Its requests held
      // here are useless from then on; an id the manager does not know raises and leads to the
      // full clearing below.
      m_spTransactionManager->ClearTransaction(expired);
      const std::string message = "Transaction " + expired + " timed out and has been removed";
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, message);
      // Reaches the client only if a later step of this start fails: a successful answer is built
      // from the id alone.
      errors.push_back(message);
    } catch (const std::logic_error&) {
      // The broker holds one transaction at a time: every other one is dead.
      m_spTransactionManager->ClearAllTransactions();
      Count(m_numTransactionTimeouts);
    }
    Transaction transaction(id);
    m_spTransactionManager->SetTransaction(transaction);
    // Tells the TransactionError handler whether the manager has an entry to take out again.
    stored = true;
    if (!expired.empty()) ForgetLeftId(expired);
    // Ends the episode of refused starts, so the next refusal is logged as a warning again.
    m_refusingStarts = false;
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Starting transaction: " << id);
    // The response builder takes the id from this string and writes the answer into the same
    // string.
    jsonData = id;
    JsonResponse().CreateStartResponse(jsonData);
  } catch (const DataBridgeExceptions::LockedTransaction& e) {
    // The held id is the key to the other client's transaction: the log
    // names it for the operator, the answer does not. Clients contending
    // for the one transaction are told once per episode; the rest is DEBUG.
    const auto level = m_refusingStarts.exchange(true) ? kstr::diag::LV_DEBUG : kstr::diag::LV_WARN;
    DIAG_LOG(m_logger, level, "Transaction in progress with ID " << e.HeldId() << " - " << e.what());
    errors.push_back(std::string("Transaction in progress - ") + e.what());
    Count(m_numErrors);
    status = e.code();
  } catch (const DataBridgeExceptions::TransactionError& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Transaction error: " << id << " - " << e.what());
    errors.push_back(std::string("Transaction error - ") + e.what());
    Count(m_numErrors);
    status = e.code();
    // Without this a start reported as failed would leave an open transaction in the manager. If
    // the removal fails as well, its message is added and its status replaces the first one.
    if (stored) {
      try {
        m_spTransactionManager->ClearTransaction(id);
      } catch (const ApiDefinitions::ApiException& clean) {
        const std::string text = std::string("Error cleaning transaction in TransactionManager - ") + clean.what();
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, text);
        errors.push_back(text);
        Count(m_numErrors);
        status = clean.code();
      }
    }
  } catch (const ApiDefinitions::ApiException& e) {
    const std::string message = std::string("Error trying to start the transaction - ") + e.what();
    DIAG_LOG(m_logger, WarnUnlessTold(e), message);
    errors.push_back(message);
    Count(m_numErrors);
    status = e.code();
  }
  if (status != ApiDefinitions::ApiException::OK) JsonResponse().CreateErrorResponse(errors, jsonData);
  return status;
}

// Makes the four write handlers, which differ only in name, counter and request type. Type is
// written without its scope, since the macro adds ApiDefinitions:: to it. The body is logged here
// as received, before CommandTransaction overwrites it with the answer.
#define RULEDESK_WRITE_HANDLER(Name, CounterMember, Type)                                                  \
  uint16_t ApiService::Name(const std::string& resourcePath, std::string& jsonData) {                     \
    DIAG_LOG(m_logger, kstr::diag::LV_INFO,                                                               \
             "ApiService::" #Name "  resourcePath=" << resourcePath << "\n  Json= \n" << jsonData);       \
    Count(CounterMember);                                                                                 \
    return CommandTransaction(ApiDefinitions::Type, resourcePath, jsonData);                              \
  }
RULEDESK_WRITE_HANDLER(AddApiCategories, m_numAddApiCategories, ADD_CATEGORIES)
RULEDESK_WRITE_HANDLER(AddUrlsIpsUnderCategory, m_numAddUrlsIpsUnderCategory, ADD_URLS_IPS)
RULEDESK_WRITE_HANDLER(DeleteApiCategories, m_numDeleteApiCategories, DELETE_CATEGORIES)
RULEDESK_WRITE_HANDLER(DeleteUrlsIpsUnderCategory, m_numDeleteUrlsIpsUnderCategory, DELETE_URLS_IPS)
#undef RULEDESK_WRITE_HANDLER

uint16_t ApiService::CommandTransaction(const ApiDefinitions::eREQUEST_TYPES_t& requestType,
                                        const std::string& resourcePath, std::string& jsonData) {
  // Adds one request to an open transaction: checks the transaction out of the manager, parses the
  // body into commands, appends them and checks it back in. Nothing is changed at the broker here;
  // the commands wait for CommitTransaction. The query text is only logged.
  JsonParser parser;
  DIAG_LOG(m_logger, kstr::diag::LV_INFO,
           "ApiService::" << "CommandTransaction" << "  resourcePath=" << resourcePath << "\n  Json= \n" << jsonData);
  std::vector<std::string> errors;
  uint16_t status = ApiDefinitions::ApiException::OK;
  std::string id;
  CommandBase::Commands_t commands;
  const auto bound = BrokerBound();
  try {
    // The id comes from the JSON body, whereas commit and rollback read theirs from the query. It
    // is declared outside the try so that HandleTimeout can still use it.
    id = parser.GetTransactionId(jsonData);
    Transaction transaction = m_spTransactionManager->GetTransaction(id);
    try {
      // A list of this request's own: requests for other transactions run at once.
      ApiDefinitions::Categories_t apiCats;
      m_spDataBridge->GetApiCategories(apiCats);
      // The body is kept as text next to the commands made from it: CommitTransaction journals
      // these requests, and a replay after a restart makes the commands anew from them.
      const std::string request = jsonData;
      commands = parser.ParseJsonRequest(requestType, jsonData, apiCats);
      CommandBase::Commands_t& held = transaction.GetCommands();
      // Reached once the whole body has been parsed, so a refused request adds nothing. Appending
      // keeps the commands in the order in which the requests were made.
      held.insert(held.end(), commands.begin(), commands.end());
      transaction.GetRequests().emplace_back(requestType, request);
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Id = " << id << "  " << commands.size() << "  Commands inserted");
    } catch (const ApiDefinitions::ApiException& e) {
      // Does not raise again: the transaction goes back to the manager below with its earlier
      // requests intact, and the client may correct this one and send it again.
      HandleApiException(e, errors, status);
    } catch (...) {
      m_spTransactionManager->SetTransaction(transaction);  // never left checked out
      throw;
    }
    m_spTransactionManager->SetTransaction(transaction);
  } catch (const TransactionManager::TransactionTimedOutError& e) {
    // Must stand before the ApiException handler, which would also match a timeout and leave the
    // id registered at the broker.
    HandleTimeout(e, id, errors, status);
  } catch (const ApiDefinitions::ApiException& e) {
    HandleApiException(e, errors, status);
  }
  if (status == ApiDefinitions::ApiException::OK) {
    // Reports the commands of this request alone, not those the transaction gathered earlier.
    JsonResponse().CreateTransactionResponse(requestType, commands, jsonData);
  } else {
    JsonResponse().CreateErrorResponse(errors, jsonData);
  }
  return status;
}

// Hands a transaction to the commit worker: check out, reserve a waiting place, journal, queue,
// remove from the manager, release the id. Success means that the commit is recorded and queued,
// not that the broker has applied it. A failure up to the journal step puts the transaction back
// open.
uint16_t ApiService::CommitTransaction(const std::string& resourcePath, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "ApiService::" << "CommitTransaction" << "  resourcePath: " << resourcePath);
  Count(m_numCommitTransactions);
  std::vector<std::string> errors;
  uint16_t status = ApiDefinitions::ApiException::OK;
  std::string id;
  const auto bound = BrokerBound();
  try {
    id = GetTransactionId(resourcePath);
    Transaction transaction = m_spTransactionManager->GetTransaction(id);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "ApiService::" << "CommitTransaction" << " got transaction");
    // Counted as waiting before it is recorded, so that no more than the
    // most may wait however many commits arrive at once.
    if (!m_spProcessTransaction->ReserveWaiting()) {
      m_spTransactionManager->SetTransaction(transaction);  // still open: the client may try again
      errors.push_back(RefuseCommit());
      JsonResponse().CreateErrorResponse(errors, jsonData);
      return ApiDefinitions::ApiException::SERVICE_UNAVAILABLE;
    }
    // The exchange lets just one of several concurrent commits see the change and log it.
    if (m_refusingCommits.exchange(false)) {
      DIAG_LOG(m_logger, kstr::diag::LV_INFO,
               "Commits are taken again: " << m_spProcessTransaction->WaitingCommits()
                                           << " acknowledged commits wait for the broker");
    }
    // On disk before the answer, until the broker has it: a stop in between
    // is replayed at the next start.
    try {
      m_spJournal->WriteCommit(transaction.GetTransactionId(), transaction.GetRequests());
    } catch (const std::exception& e) {
      // Gives back the place reserved above. Otherwise each failed write would count as a waiting
      // commit for good, until the limit refused every commit.
      m_spProcessTransaction->CancelReserved();
      m_spTransactionManager->SetTransaction(transaction);  // still open: the client may try again
      const std::string message = std::string("Could not record the commit: ") + e.what();
      // Kept apart so that WarnUnlessTold logs it at debug level, the journal having told of the
      // folder already. Other write failures become an internal server error.
      if (dynamic_cast<const TransactionJournal::Unwritable*>(&e) != nullptr) {
        throw DataBridgeExceptions::FolderUnwritable(message + "; the transaction stays open: commit it again later");
      }
      throw ApiDefinitions::ApiException(message, ApiDefinitions::ApiException::INTERNAL_SERVER_ERROR);
    }
    m_spProcessTransaction->RunTransaction(transaction, true);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Run transaction for " << transaction.GetTransactionId());
    // Checked in and then removed: a second commit or a rollback with this id finds no open
    // transaction here. This comes after queuing, so the requests are not dropped before the
    // worker has them.
    m_spTransactionManager->SetTransaction(transaction);
    m_spTransactionManager->ClearTransaction(id);
    // The broker's id is released after the answer, which a hung broker
    // would hold back: until then it is an id this instance keeps to
    // release (a start that finds it held releases it), and one the
    // releaser cannot release goes before the next start, or once the
    // broker has a commit.
    ReleaseAfterAnswer(id);
  } catch (const TransactionManager::TransactionTimedOutError& e) {
    HandleTimeout(e, id, errors, status);
  } catch (const ApiDefinitions::ApiException& e) {
    HandleApiException(e, errors, status);
  }
  if (status == ApiDefinitions::ApiException::OK) {
    JsonResponse().CreateEndResponse("Commit", id, jsonData);
  } else {
    JsonResponse().CreateErrorResponse(errors, jsonData);
  }
  return status;
}

// Builds the text for the client and, for the first refusal of an episode, the log. The count is
// read again here, so it may differ slightly from the one that caused the refusal. The caller puts
// the transaction back and chooses the status.
std::string ApiService::RefuseCommit() {
  const std::uint32_t waiting = m_spProcessTransaction->WaitingCommits();
  const std::string reason = m_spProcessTransaction->WaitingReason();
  std::string text = "Too many commits wait: " + std::to_string(waiting) +
                     " acknowledged commits wait for the broker, the most MaxWaitingCommits allows";
  if (!reason.empty()) text += " (the oldest: " + reason + ")";
  text += "; this commit was not recorded and its transaction stays open: commit it again later";
  // One warning per episode: a client retrying does not flood the log.
  if (!m_refusingCommits.exchange(true)) DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Commits are refused: " << text);
  return text;
}

// Drops the transaction's requests here first, then asks the broker to release the id. Both must
// succeed for an OK answer, yet the requests are gone even when the broker fails.
uint16_t ApiService::RollbackTransaction(const std::string& resourcePath, std::string& jsonData) {
  DIAG_LOG(m_logger, kstr::diag::LV_INFO, "ApiService::" << "RollbackTransaction" << "  resourcePath=" << resourcePath);
  Count(m_numRollbackTransactions);
  std::vector<std::string> errors;
  uint16_t status = ApiDefinitions::ApiException::OK;
  std::string id;
  const auto bound = BrokerBound();
  try {
    id = GetTransactionId(resourcePath);
    try {
      m_spTransactionManager->ClearTransaction(id);
    } catch (const TransactionManager::NoTransactionError& e) {
      // Committed, rolled back, expired or never started here: a 404, told
      // once. The broker is asked to forget the id all the same (an earlier
      // run's, or a commit's not released yet); what it answers changes
      // nothing for the client.
      try {
        m_spDataBridge->ClearTransaction(id);
        // The id may be one kept for release, such as that of a recent commit. Forgetting it
        // spares a later release of something the broker no longer holds.
        ForgetLeftId(id);
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "The broker held transaction " << id << "; released");
      } catch (const ApiDefinitions::ApiException& clear) {
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "The broker holds no transaction " << id << " either: " << clear.what());
      }
      // Passes on the NoTransactionError, so the status is the same whether or not the broker held
      // the id.
      throw;
    }
    // Its requests are gone: an id the broker cannot release now is
    // released later.
    try {
      m_spDataBridge->ClearTransaction(id);
    } catch (const ApiDefinitions::ApiException&) {
      // The client still gets the error. Should it roll back again, the manager no longer knows
      // the id and the branch above asks the broker once more.
      KeepToRelease(id);
      throw;
    }
    // Comes after the broker's release, as in HandleTimeout, so the record outlasts a failed
    // release.
    ForgetRegisteredId(id);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Rolled back transaction " << id);
  } catch (const ApiDefinitions::ApiException& e) {
    HandleApiException(e, errors, status);
  }
  if (status == ApiDefinitions::ApiException::OK) {
    JsonResponse().CreateEndResponse("Rollback", id, jsonData);
  } else {
    JsonResponse().CreateErrorResponse(errors, jsonData);
  }
  return status;
}
