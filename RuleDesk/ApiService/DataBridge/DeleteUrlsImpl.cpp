/*
 * Deletes custom URLs or address ranges from a category by replacing the object that holds them.
 * Both Execute methods refuse an empty request, look up the category and pass it with the root
 * role to DeleteUrls or DeleteIps. These find the custom object, turn the request into key and
 * display texts, and share the Delete template, which works out what goes and what stays, deletes
 * the object and calls back to build a new one from the rest. The outcome is left in the command's
 * result and error code, and failures leave as DataFetchError.
 */
#include "DeleteUrlsImpl.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BrokerAgent.h"
#include "DataBridgeExceptions.h"
#include "KxInetRange.h"
#include "KxLogger.h"

using DataBridgeExceptions::DataFetchError;
using DataBridgeExceptions::RequestRefused;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_INFO;

namespace DeleteUrlsImplDetail {

// The texts in which the two twins differ.
struct Words {
  const char* kind;          // "URLs" / "IP addresses"
  const char* deletedList;   // "URL deleted list: "
  const char* notFoundList;  // "URLs not found list: "
  const char* allRemoved;    // " All URLs were removed by the request."
  const char* objectName;    // "Custom URL object deleted for category "
  bool logNotFound;          // "Cannot find any specified ..." is logged
};

// Matching uses the key and messages use the shown text. For URLs the two are equal; a range from
// a to a has the key "a-a" but is listed as "a".
struct Request {
  std::string key;    // as stored
  std::string shown;  // as listed
};

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out;
}

// The deletion shared by the twins. `obj` is the category's custom object
// (non-null); `render` lists a stored text in a wildcard deletion; `recreate`
// makes the new object from the remaining texts in ascending byte order.
template <class ObjPtr>
void Delete(CommandBase& command, const std::string& ident, const Words& w, kstr::diag::KxLogger& logger,
            const ObjPtr& obj, bool wildcard, const std::vector<Request>& requests,
            const std::function<std::string(const std::string&)>& render,
            const std::function<void(const std::multiset<std::string>&)>& recreate) {
  // The texts are copied out first, because the object is deleted before its successor is filled.
  const std::vector<std::string> stored = obj->GetStringSequence();
  std::vector<std::string> deleted, notFound;
  std::multiset<std::string> remaining;
  // With a wildcard the other requests are ignored and remaining stays empty, so no new object is
  // made.
  if (wildcard) {
    for (const std::string& s : stored) deleted.push_back(render(s));
  } else {
    // Erasing by key drops all equal copies at once. With b, a, a stored and a, c requested, the
    // first erase returns 2 and lists a once, the second returns 0 and lists c as not found, and b
    // remains. The count reported is therefore 1. A repeated request finds nothing the second time
    // and is listed as not found.
    remaining.insert(stored.begin(), stored.end());
    for (const Request& r : requests) {
      if (remaining.erase(r.key) > 0)
        deleted.push_back(r.shown);
      else
        notFound.push_back(r.shown);
    }
  }
  // Nothing matched, or a wildcard met an object without texts: the old object stays as it is. No
  // error code is set here, so the request still ends as OK.
  if (deleted.empty()) {
    const std::string text = std::string("Cannot find any specified ") + w.kind + " in category: " + ident;
    if (w.logNotFound) DIAG_LOG(logger, LV_INFO, text);
    command.SetResult(text);
    return;
  }
  // The old object goes before recreate adds the new one, so the category does not hold two at a
  // time.
  obj->Delete();
  if (remaining.empty())
    DIAG_LOG(logger, LV_DEBUG, w.objectName << ident << w.allRemoved);
  else
    recreate(remaining);
  const std::string result =
      "Deleted " + std::to_string(deleted.size()) + " " + w.kind + " from category: " + ident;
  DIAG_LOG(logger, LV_INFO, result);
  DIAG_LOG(logger, LV_INFO, w.deletedList << Join(deleted));
  command.SetResult(result);
  if (!notFound.empty()) {
    DIAG_LOG(logger, LV_INFO, notFound.size() << " not found in category and not deleted");
    DIAG_LOG(logger, LV_INFO, w.notFoundList << Join(notFound));
  }
}

// The values are matched to the fields of Words by position, so both tables must follow its order.
const Words kUrlWords{"URLs", "URL deleted list: ", "URLs not found list: ",
                      " All URLs were removed by the request.", "Custom URL object deleted for category ", false};
const Words kIpWords{"IP addresses", "IP address deleted list: ", "IP addresses not found list: ",
                     " All IPs were removed by the request.", "Custom IP address object deleted for category ", true};

std::string ShownRange(const std::string& start, const std::string& end) {
  return start == end ? start : start + "-" + end;
}

}  // namespace DeleteUrlsImplDetail

void DeleteUrlsImpl::Execute() {
  // This check and the category lookup sit outside the try block of DeleteUrls, so their
  // exceptions reach the caller with their own type.
  if (GetUrls().empty()) throw RequestRefused("URLs are empty");
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr category = CheckAndGetApiCategory(GetName(), GetExternalId());
  DeleteUrls(root, category);
  // Fills in success only where no code was set; the BAD_REQUEST for a category without a custom
  // object must survive.
  if (GetErrorCode() == EMPTY) SetErrorCode(OK);
}

void DeleteUrlsImpl::DeleteUrls(IRolePtr role, ICategoryPtr category) {
  using namespace DeleteUrlsImplDetail;
  const std::string ident = GetIdentification();
  try {
    ICustomizedUrlPtr obj = FindCustomizedUrlByCategory(category, role);
    if (!obj) {
      SetResult("No URLs associated with category: " + ident);
      SetErrorCode(BAD_REQUEST);
      return;
    }
    bool wildcard = false;
    std::vector<Request> requests;
    for (const std::string& url : GetUrls()) {
      // One "*" anywhere in the list turns the whole request into a wildcard deletion.
      if (url == "*") wildcard = true;
      requests.push_back({url, url});
    }
    Delete(*this, ident, kUrlWords, m_logger, obj, wildcard, requests,
           [](const std::string& s) { return s; },
           [&](const std::multiset<std::string>& remaining) {
             ICustomizedUrlPtr fresh = role->AddCustomizedUrl(*category);
             for (const std::string& s : remaining) fresh->AddString(s);
           });
  } catch (const std::exception& e) {
    GetBrokerAgent()->HandleException(e);
    const std::string text = "Failed to delete URLs from category: " + ident;
    SetResult(text);
    // These values stay on this object: Invoker copies result and code back only after Execute
    // returns, and on an exception it writes its own from the exception text.
    SetErrorCode(BAD_REQUEST);
    throw DataFetchError(text);
  }
}

void DeleteIpsImpl::Execute() {
  if (GetIps().empty()) throw RequestRefused("IP addresses are empty");
  IRolePtr root = GetBrokerAgent()->GetRootRole();
  ICategoryPtr category = CheckAndGetApiCategory(GetName(), GetExternalId());
  DeleteIps(root, category);
  if (GetErrorCode() == EMPTY) SetErrorCode(OK);
}

void DeleteIpsImpl::DeleteIps(IRolePtr role, ICategoryPtr category) {
  using namespace DeleteUrlsImplDetail;
  const std::string ident = GetIdentification();
  try {
    ICustomizedIpPtr obj = FindCustomizedIpByCategory(category, role);
    if (!obj) {
      SetResult("No IP addresses associated with category: " + ident);
      SetErrorCode(BAD_REQUEST);
      return;
    }
    bool wildcard = false;
    std::vector<Request> requests;
    for (const auto& ip : GetIps()) {
      if (ip.first == "*") wildcard = true;
      // The key must equal the stored text character for character, so a single address is also
      // spelled as start-end. A request matches a whole stored range, never a part of one.
      requests.push_back({ip.first + "-" + ip.second, ShownRange(ip.first, ip.second)});
    }
    // Stored texts are numeric; a host name is refused rather than resolved.
    Delete(*this, ident, kIpWords, m_logger, obj, wildcard, requests,
           [](const std::string& s) {
             // Rendering runs while the list is built, before the object is deleted, so an
             // exception here leaves the object in place.
             const KxInetRange range = KxInetRange::FromNumericText(s);
             return ShownRange(range.GetStart().ToString(), range.GetEnd().ToString());
           },
           [&](const std::multiset<std::string>& remaining) {
             ICustomizedIpPtr fresh = role->AddCustomizedIp(*category);
             for (const std::string& s : remaining) fresh->AddString(s);
           });
  } catch (const std::exception& e) {
    GetBrokerAgent()->HandleException(e);
    const std::string text = "Failed to delete IP addresses from category: " + ident;
    SetResult(text);
    SetErrorCode(BAD_REQUEST);
    throw DataFetchError(text);
  }
}
