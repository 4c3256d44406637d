/*
 * Ends an account override before its time runs out. The peer address, stripped of its port, finds
 * the override map entry, and a key from the request's cookies has to equal the key in that entry
 * before the policy agent or the map is touched. CancelCookie writes the cookie that PresentedKeys
 * later reads, so the cookie name, the 16-digit width and the page path must change together.
 * Either outcome answers with an alert page, and refusals are counted apart from the total.
 */
#include "KxHttpCancelUserAccountOverride.h"

#include <charconv>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "KxBStream.h"
#include "KxBlockMap.h"
#include "KxCgi.h"
#include "KxDiagManager.h"
#include "KxHttpAgent.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpRequest.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxUser.h"
#include "KxUserMap.h"

namespace KxHttpCancelUserAccountOverrideFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpCancelUserAccountOverride";
const char* const kModule = "KxHttpCancelUserAccountOverride";
const char* const kCookieName = "kx-override";
constexpr std::size_t kKeyDigits = 16;

// The keys of every "kx-override" cookie that is exactly 16 hex digits (a
// browser may send more than one of a name).
std::vector<std::uint64_t> PresentedKeys(KxHttpRequest& request) {
  std::vector<std::uint64_t> keys;
  const std::string header = request.getHeader("cookie");
  std::size_t at = 0;
  // After the last pair `at` is size() + 1, which ends the loop. An empty header runs the body
  // once on an empty pair, which has no '=' and adds nothing.
  while (at <= header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + at, end - at);
    // Must move on before the checks below, since each `continue` returns straight to the loop
    // test.
    at = end + 1;
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != kCookieName) continue;
    const std::string_view value = pair.substr(eq + 1);
    if (value.size() != kKeyDigits) continue;
    std::uint64_t key = 0;
    // from_chars takes either case of hex but no "0x": for "0x23456789abcdef" it reads the 0 and
    // stops at the x, so the `last` check drops the value. Sixteen digits cannot overflow 64 bits.
    const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), key, 16);
    if (error == std::errc() && last == value.data() + value.size()) keys.push_back(key);
  }
  return keys;
}

}  // namespace KxHttpCancelUserAccountOverrideFile

KxHttpCancelUserAccountOverride::KxHttpCancelUserAccountOverride() : m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpCancelUserAccountOverrideFile::kInspectName, this);
}

KxHttpCancelUserAccountOverride::~KxHttpCancelUserAccountOverride() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpCancelUserAccountOverrideFile::kInspectName, this);
}

void KxHttpCancelUserAccountOverride::sendMessage(int messageIndex, KxBStream& out) {
  KxHttpPasswordOverride::WriteAlertPage(out, messageIndex);
}

std::string KxHttpCancelUserAccountOverride::CancelCookie(std::uint64_t cancelKey, std::uint32_t seconds,
                                                          bool secure) {
  char key[KxHttpCancelUserAccountOverrideFile::kKeyDigits + 1];
  // Zero-padded because PresentedKeys refuses any other length: key 1 is sent as 0000000000000001.
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(cancelKey));
  return std::string("Set-Cookie: ") + KxHttpCancelUserAccountOverrideFile::kCookieName + "=" + key +
         "; Max-Age=" + std::to_string(seconds) +
         "; Path=/cgi-bin/cancel_useraccount_overrider.cgi; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "") +
         "\r\n";
}

void KxHttpCancelUserAccountOverride::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpCancelUserAccountOverrideFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  // The parameters may carry a password the user typed on the block page.
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Request string: " << KxHttpRequest::RedactCgi(request.getCgi().createCgiString(true, false, false, false)));
  // A peer's port changes between connections, so it is cleared before the address serves as the
  // lookup key.
  KxInetAddress address = request.getRemoteAddresss();
  address.SetPort(0);
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address to remove: " << address.ToString());
  KxWString name;
  KxUserMap::userAuth_t entry;
  const bool found = KxOverrideUserMap::Itself().Get(address, name, 0) &&
                     KxOverrideUserMap::Itself().GetUserAuth(address, entry);
  bool keyMatches = false;
  // An entry with key 0 cannot be cancelled from here; without this test a cookie of sixteen zeros
  // would match it.
  if (found && entry.cancelKey != 0) {
    // Every presented key is compared, each in constant time.
    for (std::uint64_t key : KxHttpCancelUserAccountOverrideFile::PresentedKeys(request))
      keyMatches |= KxBlockMap::ConstantTimeEqual()(entry.cancelKey, key);
  }
  if (keyMatches) {
    if (KxPolicyAgent* agent = KxPolicyAgent::itself()) {
      // Zero seconds ends the override. The user is the one stored in the map entry, not anything
      // the request claims. With no agent the entry is removed directly.
      agent->setUserAccountOverride(KxUser(entry.name), address, 0);
    } else {
      KxOverrideUserMap::Itself().Remove(address);
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address found and removed: " << address.ToString());
    sendMessage(MSG_USER_ACCOUNT_OVERRIDE_REMOVED, out);
  } else {
    if (found) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Cancel key missing or wrong for: " << address.ToString());
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Address not found: " << address.ToString());
    }
    ++m_invalidRequestCount;
    sendMessage(MSG_USER_ACCOUNT_OVERRIDE_NOT_FOUND, out);
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

// A level outside eGeneral to eDetails prints the title alone; eGeneral leaves out the invalid
// count.
void KxHttpCancelUserAccountOverride::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << "HttpCancelUserAccountOverride\r\n";
  if (level < eGeneral || level > eDetails) return;
  if (level != eGeneral) os << "  number of invalid requests: " << m_invalidRequestCount << "\r\n";
  os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpCancelUserAccountOverride::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_invalidRequestCount", std::to_string(m_invalidRequestCount));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
