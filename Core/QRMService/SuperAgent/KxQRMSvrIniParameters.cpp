/*
 * Overlays built-in defaults with the values of an ini file and keeps the result in static
 * members, shared by the instances of the class. One macro table defines the settings and also
 * resets them. readIniFile opens the file, takes m_myCritSection and reads in a fixed order: first
 * keys looked up by section, under old and new names, then keys read by name from the open file,
 * some of which are written back when missing. The two language settings come from the system-wide
 * parameters instead, through a callback registered on construction. Text getters copy under the
 * lock, and the inspection hook prints the values.
 */
#include "KxQRMSvrIniParameters.h"

#include <strings.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "KxApplication.h"
#include "KxCommFramework.h"
#include "KxDiagManager.h"
#include "KxI18nDefs.h"
#include "KxIString.h"
#include "KxInetAddress.h"
#include "KxInspector.h"
#include "KxNetwork.h"
#include "KxNetworkException.h"
#include "KxPolicyCacheBase.h"
#include "KxSmartProxy.h"
#include "KxSystemwideParamsCache.h"
#include "Mutex.h"
#include "Utilities.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

namespace {

constexpr unsigned kComponent = 0x1508000;
constexpr const char kSourceFile[] = "KxQRMSvrIniParameters";
constexpr const char kLoggerName[] = "FilteringService.IniParameters";
constexpr int kMB = 1048576;
// The category of message boards and clubs, whose posts the list blocks by default.
constexpr unsigned short kMessageBoardsAndClubsCatNumber = 112;

// These switch off one end of a NumberKey range. readNumber still requires the scaled result to
// fit an int, so with scale 60 and kNoMax the largest accepted file value is 35791394.
constexpr long long kNoMin = LLONG_MIN;
constexpr long long kNoMax = LLONG_MAX;

// The concrete callback type matters: construct and the destructor find this object's entry in the
// shared callback list by casting to it.
typedef KxPolicyCacheBaseCallback<KxQRMSvrIniParameters, void> LanguageCallback;

bool EqualsNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Adds a slash only where one is missing: "/opt" and "/opt/" both give "/opt/qrmserver.ini". An
// empty directory gives the bare name, which is then a relative path.
std::string JoinPath(std::string directory, const std::string& name) {
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory + name;
}

// The whole text as a decimal number (a sign allowed). False for anything
// after the digits, a NUL byte among them included, and for a number no
// long long holds: "15868x" is no 15868.
bool WholeNumber(const std::string& text, long long& value) {
  if (text.empty()) return false;
  // strtoll sets errno on failure but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look too large.
  errno = 0;
  char* end = nullptr;
  // strtoll skips leading white space, so " 12" is accepted while "12 " is refused for its tail.
  // Base 10 makes "010" ten and stops "0x10" at the x, which refuses it.
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE) return false;
  // The output is written on success alone; after a false the caller still has its previous
  // number.
  value = v;
  return true;
}

// Strips spaces and tabs, no other white space. For a blank, "12" and a tab, first is 1 and the
// last kept index is 2, so 2 - 1 + 1 = 2 characters remain. Text made of blanks alone gives an
// empty string.
std::string TrimBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Every setting with its built-in default; restoreDefaults puts them back.
#define KX_INI_SETTINGS(NUM, FLAG, TEXT)                                     \
  NUM(int, m_blockMsgServerPort, 15871)                                      \
  NUM(int, m_secureHTTPServerPort, 15872)                                    \
  NUM(int, m_kesTrionServerPort, 15868)                                      \
  NUM(int, m_diagServerPort, 0)                                              \
  NUM(int, m_maxDALTConnections, 500)                                        \
  NUM(int, m_minDALTConnections, 5)                                          \
  NUM(int, m_maxHTTPConnections, 100)                                        \
  NUM(int, m_minHTTPConnections, 5)                                          \
  NUM(int, m_httpTimeout, 60)                                                \
  NUM(int, m_httpBacklog, 200)                                               \
  NUM(int, m_httpHeadTimeout, 5)                                             \
  NUM(int, m_maxHTTPConnectionsPerClient, 50)                                \
  NUM(int, m_maxDALTConnectionsPerClient, 400)                               \
  NUM(int, m_threadTimeout, 10000)                                           \
  NUM(int, m_DALTTimeout, 0)                                                 \
  NUM(int, m_DNSLookupTimeout, 5000)                                         \
  NUM(int, m_connectionStatsDepth, 100)                                      \
  NUM(int, m_DALTLatencyLogThreshold, 3000)                                  \
  NUM(int, m_DALTLatencyLogInterval, 60)                                     \
  NUM(int, m_DNSCacheSize, 25000)                                            \
  NUM(int, m_DNSCacheTimeout, 900)                                           \
  NUM(int, m_policyCacheTimeout, 10800)                                      \
  NUM(int, m_policyCacheTimeoutInterval, 0)                                  \
  NUM(int, m_userGroupCacheTimeout, 0)                                       \
  NUM(int, m_lazyPolicyFlushMaxEntries, 0)                                   \
  NUM(int, m_blockMapTimeout, 120)                                           \
  NUM(int, m_manualAuthTimeout, 600)                                         \
  NUM(int, m_manualAuthHttpsTimeout, 0)                                      \
  NUM(int, m_manualAuthPostTimeout, 120)                                     \
  NUM(int, m_manualAuthLogTimeout, 300)                                      \
  NUM(int, m_httpConnectTimeout_sec, 120)                                    \
  NUM(int, m_httpSendTimeout_sec, 300)                                       \
  NUM(int, m_httpRecvTimeout_sec, 300)                                       \
  NUM(int, m_hmode, 22)                                                      \
  NUM(int, m_ddsCommRetryTimes, 3)                                           \
  NUM(int, m_downloadResumeAttempts, 1)                                      \
  NUM(int, m_feedbackAppTimeout, 60)                                         \
  NUM(int, m_rtuInterval, -1)                                                \
  NUM(int, m_OmRetryIntervalMin, 10)                                         \
  NUM(int, m_serverManagerTimerInterval, 30)                                 \
  NUM(int, m_dbUpperMemoryThreshold, 100 * kMB)                              \
  NUM(int, m_dbMemoryManagerBlockSize, 512)                                  \
  NUM(int, m_dbSiteIndexMaxMemUsage, 20 * kMB)                               \
  NUM(int, m_dbIpIndexMaxMemUsage, 50 * kMB)                                 \
  NUM(int, m_dbHostIndexMaxMemUsage, 50 * kMB)                               \
  NUM(int, m_dbLoadMaxMemUsage, 50 * kMB)                                    \
  NUM(int, m_dbLoadMaxMemUsageIPv6, 5 * kMB)                                 \
  NUM(int, m_dbLoadMaxMemUsageIPRange, 5 * kMB)                              \
  NUM(int, m_stateServerPort, 0)                                             \
  NUM(int, m_stateServerTimeout, 200)                                        \
  NUM(int, m_stateTimeBetweenRetries, 2)                                     \
  NUM(int, m_muxServerTimeBetweenRetries, 5)                                 \
  NUM(int, m_warningLevelPercent, 75)                                        \
  NUM(int, m_errorLevelPercent, 100)                                         \
  NUM(int, m_minTimeBlocked, 10)                                             \
  NUM(int, m_errorStateTimeLimit, 20)                                        \
  NUM(int, m_logInterval, 300)                                               \
  NUM(int, m_xidQueryInterval, 30)                                           \
  NUM(int, m_logLevel, 0)                                                    \
  NUM(int, m_DNSLookup, 2)                                                   \
  NUM(int, m_ddsCommTraceLevel, 10)                                          \
  NUM(int, m_language, 0)                                                    \
  NUM(int, m_kestrionLanguage, 0)                                            \
  NUM(unsigned int, m_srcSvrOverrideIP, 0)                                   \
  NUM(int, m_RuleDeskPort, 17868)                                            \
  NUM(int, m_CatEngineMaxConnections, 100)                                   \
  NUM(int, m_CatEngineConnectionTimeout, 200)                                \
  NUM(int, m_CatEngineRetryWaitTime, 10)                                     \
  NUM(int, m_CatEngineNumFailuresBeforeDeclaringDown, 5)                     \
  NUM(int, m_CASBServerPort, 8899)                                           \
  NUM(int, m_CASBServerTimeOut, 50)                                          \
  NUM(int, m_CASBServerMaxConnections, 200)                                  \
  NUM(int, m_CASBServerMaxRetryTimes, 5)                                     \
  NUM(int, m_CASBServerRetryWaitTime, 5000)                                  \
  NUM(int, m_UserPathCacheSize, 10000)                                       \
  NUM(int, m_UserPathCacheTimeout, 3600)                                     \
  FLAG(m_PIXConnectionOption, false)                                         \
  FLAG(m_PIXCacheOption, false)                                              \
  FLAG(m_PIXCacheMoreOption, false)                                          \
  FLAG(m_useRegex, true)                                                     \
  FLAG(m_dirServiceUTF8, true)                                               \
  FLAG(m_autoDetectCharSet, false)                                           \
  FLAG(m_perConnectionStats, false)                                          \
  FLAG(m_userServiceFailAuth, false)                                         \
  FLAG(m_logManAuthFailure, false)                                           \
  FLAG(m_loadProtocols, true)                                                \
  FLAG(m_useGlobalVersion, true)                                             \
  FLAG(m_usePolicyCacheTimeoutRandomizer, false)                             \
  FLAG(m_lazyPolicyFlush, false)                                             \
  FLAG(m_DBFileOptCache, true)                                               \
  FLAG(m_customUrlDomainMatch, false)                                        \
  FLAG(m_strictUrlDomainMatch, false)                                        \
  FLAG(m_cacheDALTUsers, false)                                              \
  FLAG(m_allowNonHTMLBlockPage, false)                                       \
  FLAG(m_checkStateServerOnProtocolBlock, false)                             \
  FLAG(m_supplementalIpLookup, false)                                        \
  FLAG(m_selectiveManualAuthEnabled, true)                                   \
  FLAG(m_sendWebFilterFeedbackData, true)                                    \
  FLAG(m_userGroupIpPrecedence, false)                                       \
  FLAG(m_SSLBlockPage, false)                                                \
  FLAG(m_SSLManualAuth, false)                                               \
  FLAG(m_MTULookupEnabled, true)                                             \
  FLAG(m_securityCategoryOverride, true)                                     \
  FLAG(m_blockHTTPSasCONNECT, false)                                         \
  FLAG(m_UsingUserDefinedBlockPage, false)                                   \
  FLAG(m_ReverseDNS, false)                                                  \
  FLAG(m_LookupCatEngineCats, true)                                          \
  FLAG(m_DisableCASBAgent, false)                                            \
  FLAG(m_CASBConditionalLookup, false)                                       \
  FLAG(m_CASBIgnorePrivateIPAddress, true)                                   \
  FLAG(m_UseLoginID, true)                                                   \
  TEXT(m_RuleDeskIp, "127.0.0.1")                                            \
  TEXT(m_CASBServerIp, "127.0.0.1")                                          \
  TEXT(m_blockMsgServerName, "")                                             \
  TEXT(m_UserDefinedBlockPage, "")                                           \
  TEXT(m_stateServerLocation, "127.0.0.1")                                   \
  TEXT(m_WindowsDomainController, "")                                        \
  TEXT(m_SSLCertPEMFile, "./manAuthCert.pem")                                \
  TEXT(m_SSLKeyPEMFile, "./manAuthKey.pem")                                  \
  TEXT(m_configServiceLocation, "")                                          \
  TEXT(m_perfMonDllLocation, "")                                             \
  TEXT(m_masterDataBaseCGIName, "/cgi-bin/nph-kxget20.exe")                  \
  TEXT(m_masterDataBaseServerName, "download.kestrion.com")                   \
  TEXT(m_afterWorkLinkName, "www.kestrion.com")                              \
  TEXT(m_RegkeyInfoServerName, "info.kestrion.com")                          \
  TEXT(m_domainDiscovery, "subnet")                                          \
  TEXT(m_srcSvrOverride, "")                                                 \
  TEXT(m_xBlockMessageBoardPosts, "false")

// The table is expanded once here, to define the static members, and once in restoreDefaults, to
// assign the same values again. A new setting therefore needs one table row plus its declaration
// in the class, and its default cannot differ between the two places.
#define KX_DEFINE_NUM(type, name, value) type KxQRMSvrIniParameters::name = value;
#define KX_DEFINE_FLAG(name, value) bool KxQRMSvrIniParameters::name = value;
#define KX_DEFINE_TEXT(name, value) std::string KxQRMSvrIniParameters::name = value;
KX_INI_SETTINGS(KX_DEFINE_NUM, KX_DEFINE_FLAG, KX_DEFINE_TEXT)
#undef KX_DEFINE_NUM
#undef KX_DEFINE_FLAG
#undef KX_DEFINE_TEXT

KxQRMSvrIniParameters::BlockPost_t KxQRMSvrIniParameters::m_blockMessageBoardPosts;
// Maps an engine number to its text. Entry 14 is also the one that the named key YouTubeEDUFilter
// fills.
KxQRMSvrIniParameters::SafeSearchCustomValueMap_t KxQRMSvrIniParameters::m_safeSearchCustomValueMap;
// Taken by construct, restoreDefaults, readIniFile, the text getters and the setters for server
// names, block page and RuleDeskIp. The init and read helpers that readIniFile calls run with it
// already held and do not take it themselves.
KxCriticalSection KxQRMSvrIniParameters::m_myCritSection;

const std::string KxQRMSvrIniParameters::m_defaultIniFileName = "qrmserver.ini";
// Tarnwell and ScreeningManager are passed to the lookups as old sections, with KestrionServer or
// FilteringManager as the new one. A file that still uses the old names keeps working, and the new
// section wins when both hold a key.
const std::string KxQRMSvrIniParameters::m_pTarnwellSectionName = "Tarnwell";
const std::string KxQRMSvrIniParameters::m_pKestrionServerSectionName = "KestrionServer";
const std::string KxQRMSvrIniParameters::m_pScreeningManagerSectionName = "ScreeningManager";
const std::string KxQRMSvrIniParameters::m_pFilteringManagerSectionName = "FilteringManager";
const std::string KxQRMSvrIniParameters::m_pDiagnosticsSectionName = "Diagnostics";
const std::string KxQRMSvrIniParameters::m_pLogDNSSectionName = "LogDNS";
const std::string KxQRMSvrIniParameters::m_pXidSectionName = "TransparentID";
const std::string KxQRMSvrIniParameters::m_pSafeSearchCustomValuesSectionName = "SafeSearchCustomValues";

// The three sizes are bytes, not the megabytes used in the file, and are stored without a range
// check. Mind the order: the IP range size comes before the IPv6 size, and since all are ints a
// swap would compile.
void KxQRMSvrIniParameters::setDBLoadMaxMemUsage(int bytes, int ipRangeBytes, int ipv6Bytes) {
  m_dbLoadMaxMemUsage = bytes;
  m_dbLoadMaxMemUsageIPRange = ipRangeBytes;
  m_dbLoadMaxMemUsageIPv6 = ipv6Bytes;
}

// Puts the table's defaults back under the lock. m_blockMsgServerName returns to the empty table
// value, not to the host address that construct gives it.
void KxQRMSvrIniParameters::restoreDefaults() {
  kstr::Lock<KxCriticalSection> lock(m_myCritSection);
#define KX_RESET_NUM(type, name, value) name = value;
#define KX_RESET(name, value) name = value;
  KX_INI_SETTINGS(KX_RESET_NUM, KX_RESET, KX_RESET)
#undef KX_RESET_NUM
#undef KX_RESET
  m_blockMessageBoardPosts.clear();
  // The two containers are not part of the table, so they need their own reset.
  m_safeSearchCustomValueMap.clear();
}

// A number read by section: its places, accepted range (as written in the
// file) and the factor it is stored with.
struct KxQRMSvrIniParameters::NumberKey {
  // Old and new section may be the same, as for the LogDNS keys; the lookup then visits one place
  // repeatedly, with no effect on the result.
  const char* oldSection;
  const char* newSection;
  const char* name;
  // Points at the static setting, which holds the file's number times scale and is written after
  // the checks have passed.
  int* member;
  long long min;
  long long max;
  // For example, PolicyCacheTimeout = 180 with scale 60 is stored as 10800. The range test comes
  // before the multiplication, so a minimum of 1 on a key scaled by kMB means one megabyte, not
  // one byte.
  int scale;
  // The zero must still pass the range: a bare WarningLevelPercent stores 0, while a bare
  // MinTimeBlocked, whose minimum is 1, is reported and keeps its setting.
  bool valuelessIsZero;  // a key without a usable value counts as 0
};

// ---------------------------------------------------------------------------
// Construction

KxQRMSvrIniParameters::KxQRMSvrIniParameters()
    : m_sysParameters(KxSystemwideParamsCache::Instance()),
      m_pIniFileName(m_defaultIniFileName),
      m_fullIniFileName(GetInstallPath() + m_pIniFileName),
      m_logger(kLoggerName) {
  construct();
}

// fileName is moved into m_pIniFileName, so the full path is built from that member and no longer
// from the argument. This relies on m_pIniFileName being declared before m_fullIniFileName in the
// class, because members are initialized in declaration order.
KxQRMSvrIniParameters::KxQRMSvrIniParameters(std::string fileName)
    : m_sysParameters(KxSystemwideParamsCache::Instance()),
      m_pIniFileName(std::move(fileName)),
      m_fullIniFileName(GetInstallPath() + m_pIniFileName),
      m_logger(kLoggerName) {
  m_portsInUse.reserve(10);
  construct();
}

void KxQRMSvrIniParameters::construct() {
  {
    // The block-page server name defaults to this host's address.
    KxSmartProxy<KxCommFramework> comm;
    // The address is fetched and formatted before the lock is taken, which keeps the lock down to
    // the assignment.
    std::string name = KxNetwork::InetNtoa(KxInetAddress(comm->GetLocalIPv4(), 0));
    kstr::Lock<KxCriticalSection> lock(m_myCritSection);
    // The name is static, so each construction puts the host address in place of whatever was
    // there. Construct first and read the file afterwards, or a name taken from the file is
    // replaced.
    m_blockMsgServerName = name;
  }
  {
    // The list belongs to the system-wide parameters and is shared, so the search and the
    // insertion happen under one hold of its lock. Otherwise the list could change between the
    // two.
    kstr::Lock<KxCriticalSection> lock(m_sysParameters.GetLock());
    bool registered = false;
    for (KxCallbackBase* cb : m_sysParameters.GetCallbacks()) {
      // The list is typed on a base class and may hold other kinds of callback; the cast gives
      // null for those and they are skipped. A match needs both this object and the same method.
      auto* mine = dynamic_cast<LanguageCallback*>(cb);
      if (mine && mine->Equals(this, &KxQRMSvrIniParameters::initLanguage)) registered = true;
    }
    if (!registered) {
      // The list receives a raw pointer, and ownership stays with m_languageCallback. The entry
      // must therefore leave the list before that member is destroyed, which the destructor sees
      // to.
      m_languageCallback = std::make_unique<LanguageCallback>(this, &KxQRMSvrIniParameters::initLanguage);
      m_sysParameters.GetCallbacks().push_back(m_languageCallback.get());
    }
  }
  kstr::diag::KxDiagManager::AddInspectable(kLoggerName, this);
}

// Withdraws the object from inspection first, then takes its callback out of the shared list.
// Members are destroyed after the destructor's body, so the callback still exists while the list
// is searched, and the list holds no pointer to it once it is freed.
KxQRMSvrIniParameters::~KxQRMSvrIniParameters() {
  kstr::diag::KxDiagManager::RemoveInspectable(kLoggerName, this);
  kstr::Lock<KxCriticalSection> lock(m_sysParameters.GetLock());
  auto& callbacks = m_sysParameters.GetCallbacks();
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    auto* mine = dynamic_cast<LanguageCallback*>(*it);
    if (mine && mine->Equals(this, &KxQRMSvrIniParameters::initLanguage)) {
      // erase invalidates the iterator, so the loop must end here. One removal is enough, since
      // construct adds no second entry for the same object and method.
      callbacks.erase(it);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups

bool KxQRMSvrIniParameters::lookup(const std::string& oldSection, const std::string& newSection,
                                   const std::string& oldToken, const std::string& newToken, std::string& text) {
  // The four places are tried in rising precedence: the new token beats the old one, and for the
  // same token the new section beats the old, because a later hit writes text last. With Port
  // under Tarnwell and KestrionServerPort under KestrionServer, the second decides. The |= form
  // runs all four calls; a short-circuiting || would stop at the first hit and reverse the
  // precedence.
  bool found = false;
  found |= GetIniFileStringValue(m_fullIniFileName, oldSection, oldToken, text);
  found |= GetIniFileStringValue(m_fullIniFileName, newSection, oldToken, text);
  found |= GetIniFileStringValue(m_fullIniFileName, oldSection, newToken, text);
  found |= GetIniFileStringValue(m_fullIniFileName, newSection, newToken, text);
  return found;
}

bool KxQRMSvrIniParameters::getStringKey(const std::string& oldSection, const std::string& newSection,
                                         const std::string& oldToken, const std::string& newToken,
                                         std::string& value) {
  // Reading into a separate text protects the caller's value: it changes only for a non-empty text
  // shorter than paramSize. The return value says that the key exists, so true can come with an
  // unchanged value. readText and the callers that start from an empty string depend on this.
  std::string text;
  bool found = lookup(oldSection, newSection, oldToken, newToken, text);
  if (!text.empty() && text.size() < static_cast<size_t>(paramSize)) value = text;
  return found;
}

// True means the key was found, not that value was replaced. For "15868x" the text is reported,
// value keeps its number and the result is still true; a key without a value also gives true, with
// no report.
bool KxQRMSvrIniParameters::getIntegerKey(const std::string& oldSection, const std::string& newSection,
                                          const std::string& oldToken, const std::string& newToken, int& value) {
  std::string text;
  bool found = lookup(oldSection, newSection, oldToken, newToken, text);
  if (text.empty()) return found;
  long long v = 0;
  if (WholeNumber(text, v) && v >= INT_MIN && v <= INT_MAX) {
    value = static_cast<int>(v);
  } else {
    // Names the key by its new section and token even if the text came from an old place, and
    // passes the number that stays in force.
    KxIniFile::WarnUnparsedValue(m_pIniFileName, newSection, newToken, text, std::to_string(value));
  }
  return found;
}

// Here true means a recognized word was stored, in contrast to getStringKey and getIntegerKey,
// which report mere presence. The words are true, on, false and off in any letter case; a number
// such as 1 is reported and leaves value alone. A key without a value gives false and no report.
bool KxQRMSvrIniParameters::getBooleanKey(const std::string& oldSection, const std::string& newSection,
                                          const std::string& oldToken, const std::string& newToken, bool& value) {
  std::string text;
  if (!lookup(oldSection, newSection, oldToken, newToken, text)) return false;
  if (EqualsNoCase(text, "true") || EqualsNoCase(text, "on")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(text, "false") || EqualsNoCase(text, "off")) {
    value = false;
    return true;
  }
  if (!text.empty()) KxIniFile::WarnUnparsedValue(m_pIniFileName, newSection, newToken, text, value ? "true" : "false");
  return false;
}

// Looks the key up by one name in both sections, checks the range in file units, scales, and
// stores only if the product fits an int. An absent key leaves the setting untouched and is not
// reported.
void KxQRMSvrIniParameters::readNumber(const NumberKey& key) {
  std::string text;
  if (!lookup(key.oldSection, key.newSection, key.name, key.name, text)) return;
  long long v = 0;
  bool usable = true;
  if (!text.empty()) {
    usable = WholeNumber(text, v);  // else reported below, the setting stays
  } else if (!key.valuelessIsZero) {
    return;
  }
  // Outside the range, or too large for the stored unit: the setting stays.
  long long stored = 0;
  // The order matters: v is compared with the range before it is multiplied, and stored is looked
  // at only after the multiplication is known not to have overflowed. Example with scale kMB: 2047
  // gives 2146435072 and is stored, while 2048 gives 2147483648, one more than INT_MAX, and is
  // refused.
  if (!usable || v < key.min || v > key.max || __builtin_mul_overflow(v, static_cast<long long>(key.scale), &stored) ||
      stored < INT_MIN || stored > INT_MAX) {
    // The kept setting is divided back into file units for the message, so 10800 with scale 60 is
    // shown as 180. The test for zero avoids a division by zero.
    KxIniFile::WarnUnparsedValue(m_pIniFileName, key.newSection, key.name, text,
                                 std::to_string(*key.member / (key.scale != 0 ? key.scale : 1)));
    return;
  }
  *key.member = static_cast<int>(stored);
}

// The result can be dropped because getBooleanKey writes member for a recognized word and
// otherwise leaves it alone.
void KxQRMSvrIniParameters::readSwitch(const char* oldSection, const char* newSection, const char* oldToken,
                                       const char* newToken, bool& member) {
  getBooleanKey(oldSection, newSection, oldToken, newToken, member);
}

// Starts from an empty local instead of the member, so a key that is present can clear the
// setting. That happens for a bare key and also for a text of paramSize characters or more, which
// getStringKey finds but does not copy. An absent key changes nothing.
void KxQRMSvrIniParameters::readText(const char* oldSection, const char* newSection, const char* token,
                                     std::string& member) {
  std::string value;
  if (getStringKey(oldSection, newSection, token, token, value)) member = value;  // value-less: empty
}

// Asking also claims: a port that is still free is entered in m_portsInUse, so a second call with
// the same number returns false. Call it only for a port that is about to be used.
bool KxQRMSvrIniParameters::IsPortUnique(int port) {
  for (int p : m_portsInUse)
    if (p == port) return false;
  m_portsInUse.push_back(port);
  return true;
}

void KxQRMSvrIniParameters::event(unsigned messageId, int line, int severity, const std::wstring& label,
                                  const std::vector<unsigned>& values) {
  // Without an application object there is no log to write to, and the event is dropped silently.
  if (!KxApplication::Exists()) return;
  KxLogStream stream = KxApplication::Itself()->Log(messageId, kComponent, kSourceFile, line, severity);
  // The label goes in before the numbers, and the numbers follow in the order of the vector, so
  // callers fix the order of the message's arguments.
  if (!label.empty()) stream << label;
  for (unsigned v : values) stream << v;
  stream << std::ends;
}

// Settles one listening port: the file's value if it is valid and unclaimed, else the current
// setting if that is unclaimed, else an exception. Ports are claimed in the order of the calls, so
// an earlier service wins a number that two of them ask for.
void KxQRMSvrIniParameters::checkPort(const wchar_t* label, int& setting, const std::string& section,
                                      const std::string& oldToken, const std::string& newToken, bool zeroAllowed) {
  // An empty section selects the Tarnwell and KestrionServer pair; a given one serves as both old
  // and new section.
  const std::string& newSection = section.empty() ? m_pKestrionServerSectionName : section;
  const std::string& oldSection = section.empty() ? m_pTarnwellSectionName : section;
  std::string text;
  // Starting from the current setting means that an absent or empty key still goes through the
  // range and uniqueness checks, and so claims its default port.
  long long candidate = setting;
  if (lookup(oldSection, newSection, oldToken, newToken, text) && !text.empty() && !WholeNumber(text, candidate)) {
    // -1 fails both tests below, so unparsable text takes the same path as a number out of range.
    candidate = -1;  // not a number as a whole: reported below, the setting stays
  }
  // Accepts 1024 to 65535, and 0 where the caller allows it. A 0 is entered in m_portsInUse like
  // any other number, so a second setting that allowed 0 would clash with the first.
  if (!(candidate >= 1024 && candidate <= 65535) && !(zeroAllowed && candidate == 0)) {
    if (!text.empty()) KxIniFile::WarnUnparsedValue(m_pIniFileName, newSection, newToken, text, std::to_string(setting));
    event(0x31500002, __LINE__, -1, L"", {});
    return;
  }
  if (IsPortUnique(static_cast<int>(candidate))) {
    // Example: with BlockMsgServerPort and SecureHTTPServerPort both at 16000, the first call
    // claims 16000; the second finds it taken and falls back to its default 15872, with an event
    // that names both numbers.
    setting = static_cast<int>(candidate);
  } else if (IsPortUnique(setting)) {
    event(0x21500004, __LINE__, -1, label, {static_cast<unsigned>(candidate), static_cast<unsigned>(setting)});
  } else {
    event(0x41500003, __LINE__, -1, label, {static_cast<unsigned>(setting)});
    // Reached when the fallback is taken too: BlockMsgServerPort = 15872 with no
    // SecureHTTPServerPort key makes candidate and setting both 15872, already claimed.
    // readIniFile does not catch this exception, so its caller has to.
    throw KxException("Port conflict");
  }
}

// Built on the working directory, while m_fullIniFileName is built on GetInstallPath(). The
// directory query may throw; readIniFile treats that as a file it cannot open.
std::string KxQRMSvrIniParameters::getFullIniFilePath() {
  return JoinPath(KxApplication::GetCurrentWorkingDirectory(), m_pIniFileName);
}

// Tells whether the buffer holds anything but white space, stopping at the first such character. A
// null or empty string gives false and is left alone; one of white space alone is wiped. The
// argument must be a writable buffer of paramSize bytes, not merely a terminated string.
bool KxQRMSvrIniParameters::checkValidity(char* str) {
  if (str == nullptr || *str == '\0') return false;
  for (const char* p = str; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return true;
  std::memset(str, 0, paramSize);  // the caller's buffer holds paramSize bytes
  return false;
}

// Removes the key and then writes it anew, so the file does not end up with two lines for it. A
// false from opening or writing comes after the old line has gone. The setting in memory is not
// changed here; that takes another read.
bool KxQRMSvrIniParameters::updateValueForKey(const std::string& key, const std::string& value) {
  if (!DeleteIniFileKey(m_fullIniFileName, "", key, true)) return false;
  if (!Open(m_fullIniFileName, false)) return false;
  bool written = WriteVariableAndValue(key, value);
  Close();
  return written;
}

// ---------------------------------------------------------------------------
// Reading

bool KxQRMSvrIniParameters::readIniFile() {
  std::string path;
  try {
    path = getFullIniFilePath();
  } catch (const std::exception&) {
    path.clear();  // no working directory: nothing to open
  }
  // A missing file is not created: the service then runs on its defaults.
  if (path.empty() || !Open(path, false)) {
    DIAG_LOG(m_logger, LV_ERROR, "Error reading " << m_defaultIniFileName << " parameters");
    return false;
  }
  // These point into static constant strings, so the key tables below can hold plain pointers
  // without any lifetime concern.
  const char* T = m_pTarnwellSectionName.c_str();
  const char* K = m_pKestrionServerSectionName.c_str();
  const char* S = m_pScreeningManagerSectionName.c_str();
  const char* F = m_pFilteringManagerSectionName.c_str();
  const char* L = m_pLogDNSSectionName.c_str();
  const char* X = m_pXidSectionName.c_str();
  {
    // Held for the whole read, so a text getter on another thread waits and sees the settings
    // either before or after it. Nothing called from this block may use the locking getters or
    // setters unless the lock can be taken twice by one thread.
    kstr::Lock<KxCriticalSection> lock(m_myCritSection);
    {
      std::string v;
      // Spelled out because the old and new names differ, while readText takes a single name. The
      // effect is the same: a bare key empties the name that construct had set, an absent key
      // keeps it.
      if (getStringKey(T, K, "BlockPageServerName", "BlockMsgServerName", v)) m_blockMsgServerName = v;
    }
    readText(S, F, "AfterWorkLink", m_afterWorkLinkName);
    readText(S, F, "MasterDatabaseServerName", m_masterDataBaseServerName);
    readText(S, F, "GetDbCGIObject", m_masterDataBaseCGIName);
    readText(T, K, "PerfMonDll", m_perfMonDllLocation);
    readText(T, K, "ConfigService", m_configServiceLocation);
    readText(T, K, "SSLKeyFileLoc", m_SSLKeyPEMFile);
    readText(T, K, "SSLCertFileLoc", m_SSLCertPEMFile);
    readText(T, K, "WindowsDomainController", m_WindowsDomainController);
    initDNSLookup();
    // Read by name from the file opened above. The section lookups around it go to
    // m_fullIniFileName instead, so the two kinds of read need not share a path when the working
    // directory and the install path differ.
    initBoolValue("ReverseDNS", m_ReverseDNS);
    readSwitch(T, K, "PIXConnection", "PIXConnection", m_PIXConnectionOption);
    readSwitch(T, K, "PIXCache", "PIXCache", m_PIXCacheOption);
    readSwitch(T, K, "PIXCacheMore", "PIXCacheMore", m_PIXCacheMoreOption);
    // Old and new token differ here: the setting answers to UseSupplementalRegex and to
    // SupplementalRegex, and the second wins if both are present.
    readSwitch(S, F, "UseSupplementalRegex", "SupplementalRegex", m_useRegex);
    readSwitch(T, K, "UTF8LDAPInterface", "UTF8LDAPInterface", m_dirServiceUTF8);
    // The order of the checkPort calls is the order of precedence for a contested number: block
    // page, secure block page, filter service, then diagnostics.
    checkPort(L"Block Service:", m_blockMsgServerPort, "", "BlockPageServerPort", "BlockMsgServerPort", false);
    checkPort(L"Secure Block Service:", m_secureHTTPServerPort, "", "SecureHTTPServerPort", "SecureHTTPServerPort",
              false);
    checkPort(L"Filter Service:", m_kesTrionServerPort, "", "Port", "KestrionServerPort", false);
    initUserDefinedBlockPage();
    // The one port that may be 0, which is also its default. It has its own section, used as both
    // old and new.
    checkPort(L"Diagnostic Service:", m_diagServerPort, m_pDiagnosticsSectionName, "Port", "DiagServerPort", true);
    // Takes nothing from the ini file; it refreshes both languages from the system-wide
    // parameters, just as the registered callback does.
    initLanguage();
    readSwitch(T, K, "AutoDetectCharSet", "AutoDetectCharSet", m_autoDetectCharSet);

    // Each row gives the sections, the name, the target, the range in file units and the scale.
    // Traced through readNumber: ThreadTimeout 10 is stored as 10000, DNSCacheTimeout 15 as 900,
    // and DBIpIndexMaxMemUsage 50 as 52428800. Check the scale before changing a default in the
    // macro table, because defaults are written in stored units.
    const NumberKey numbers1[] = {
        {T, K, "PolicyCacheTimeout", &m_policyCacheTimeout, 0, kNoMax, 60, false},
        {T, K, "DNSCacheTimeout", &m_DNSCacheTimeout, 0, kNoMax, 60, false},
        {T, K, "ManualAuthTimeout", &m_manualAuthTimeout, 0, kNoMax, 60, false},
        {T, K, "ManualAuthHttpsTimeout", &m_manualAuthHttpsTimeout, 0, kNoMax, 60, false},
        {T, K, "ManualAuthPostTimeout", &m_manualAuthPostTimeout, 0, kNoMax, 60, false},
        {T, K, "ManualAuthLogTimeout", &m_manualAuthLogTimeout, 0, kNoMax, 60, false},
        {T, K, "ThreadTimeout", &m_threadTimeout, 0, kNoMax, 1000, false},
        {T, K, "DALTTimeout", &m_DALTTimeout, 0, kNoMax, 1, false},
        {T, K, "DNSLookupTimeout", &m_DNSLookupTimeout, 0, kNoMax, 1, false},
        {T, K, "BlockMapTimeout", &m_blockMapTimeout, 0, kNoMax, 60, false},
        {T, K, "DNSCacheSize", &m_DNSCacheSize, 0, kNoMax, 1, false},
        {T, K, "LogLevel", &m_logLevel, 0, kNoMax, 1, false},
        {T, K, "DBUpperMemoryThreshold", &m_dbUpperMemoryThreshold, 1, kNoMax, kMB, false},
        {T, K, "DBMemoryManagerBlockSize", &m_dbMemoryManagerBlockSize, 32, 65536, 1, false},
        {T, K, "DBSiteIndexMaxMemUsage", &m_dbSiteIndexMaxMemUsage, 1, kNoMax, kMB, false},
        {T, K, "DBIpIndexMaxMemUsage", &m_dbIpIndexMaxMemUsage, 1, kNoMax, kMB, false},
        {T, K, "DBHostIndexMaxMemUsage", &m_dbHostIndexMaxMemUsage, 1, kNoMax, kMB, false},
        {T, K, "DBLoadMaxMemUsage", &m_dbLoadMaxMemUsage, 1, kNoMax, kMB, false},
        {T, K, "DBLoadMaxMemUsageIPv6", &m_dbLoadMaxMemUsageIPv6, 1, kNoMax, kMB, false},
        {T, K, "DBLoadMaxMemUsageIPRange", &m_dbLoadMaxMemUsageIPRange, 1, kNoMax, kMB, false},
        {T, K, "MaxDALTConnections", &m_maxDALTConnections, 1, 5000, 1, false},
        {T, K, "MinDALTConnections", &m_minDALTConnections, 1, 5000, 1, false},
        {T, K, "MaxHTTPConnections", &m_maxHTTPConnections, 1, 5000, 1, false},
        {T, K, "MinHTTPConnections", &m_minHTTPConnections, 1, 5000, 1, false},
        {T, K, "BlockMsgServerTimeout", &m_httpTimeout, 1, kNoMax, 1, false},
        {T, K, "BlockMsgServerBacklog", &m_httpBacklog, 1, kNoMax, 1, false},
        {T, K, "BlockMsgServerHeadTimeout", &m_httpHeadTimeout, 0, kNoMax, 1, false},
        {T, K, "MaxHTTPConnectionsPerClient", &m_maxHTTPConnectionsPerClient, 0, 5000, 1, false},
        {T, K, "MaxDALTConnectionsPerClient", &m_maxDALTConnectionsPerClient, 0, 5000, 1, false},
    };
    for (const NumberKey& key : numbers1) readNumber(key);
    // Has to follow the loop, when both ends are known. MinDALTConnections = 600 without a maximum
    // meets the default 500, and the maximum is raised to 600; the minimum is the one that is
    // kept.
    if (m_maxDALTConnections < m_minDALTConnections) m_maxDALTConnections = m_minDALTConnections;

    // DALTLatencyLogThreshold has no lower bound, so a negative number is accepted for it, in
    // contrast to the other rows.
    const NumberKey numbers2[] = {
        {T, K, "ConnectionStatsDepth", &m_connectionStatsDepth, 1, 99999, 1, false},
        {T, K, "DALTLatencyLogThreshold", &m_DALTLatencyLogThreshold, kNoMin, kNoMax, 1, false},
        {T, K, "DALTLatencyLogInterval", &m_DALTLatencyLogInterval, 0, kNoMax, 1, false},
    };
    for (const NumberKey& key : numbers2) readNumber(key);
    readSwitch(T, K, "PerConnectionStats", "PerConnectionStats", m_perConnectionStats);
    readSwitch(T, K, "UserServiceFailAuth", "UserServiceFailAuth", m_userServiceFailAuth);
    // The section has no older name, so it is passed twice. Values outside 10 to 3600 are reported
    // and the setting stays.
    readNumber({X, X, "QueryInterval", &m_xidQueryInterval, 10, 3600, 1, false});
    initDomainDiscovery();

    const NumberKey numbers3[] = {
        {T, K, "HttpConnectTimeout", &m_httpConnectTimeout_sec, 0, kNoMax, 1, false},
        {T, K, "HttpSendTimeout", &m_httpSendTimeout_sec, 0, kNoMax, 1, false},
        {T, K, "HttpRecvTimeout", &m_httpRecvTimeout_sec, 0, kNoMax, 1, false},
        {T, K, "Hmode", &m_hmode, 0, kNoMax, 1, false},
    };
    for (const NumberKey& key : numbers3) readNumber(key);
    readSwitch(T, K, "LogManAuthFailure", "LogManAuthFailure", m_logManAuthFailure);
    readSwitch(S, F, "LoadProtocols", "LoadProtocols", m_loadProtocols);
    readSwitch(T, K, "UseGlobalVersion", "UseGlobalVersion", m_useGlobalVersion);
    // The default of -1 lies outside the range 0 to 1440, so the file cannot set it, and it
    // remains distinguishable from a configured 0.
    readNumber({T, K, "RTUInterval", &m_rtuInterval, 0, 1440, 1, false});
    readText(T, K, "StateServerLocation", m_stateServerLocation);

    // StateServerPort is an ordinary number here: it does not pass through checkPort, so it may be
    // below 1024 and is not compared with the ports this service claims.
    const NumberKey numbers4[] = {
        {T, K, "StateServerPort", &m_stateServerPort, 0, 65535, 1, false},
        {T, K, "StateServerTimeout", &m_stateServerTimeout, 0, 60000, 1, false},
        {T, K, "StateServerTimeBetweenRetries", &m_stateTimeBetweenRetries, 0, 30, 1, false},
        {T, K, "MuxServerTimeBetweenRetries", &m_muxServerTimeBetweenRetries, 0, 60000, 1, false},
        {T, K, "PolicyCacheTimeoutInterval", &m_policyCacheTimeoutInterval, 0, kNoMax, 60, false},
    };
    for (const NumberKey& key : numbers4) readNumber(key);
    readSwitch(T, K, "UsePolicyCacheTimeoutRandomizer", "UsePolicyCacheTimeoutRandomizer",
               m_usePolicyCacheTimeoutRandomizer);
    readSwitch(T, K, "LazyPolicyFlush", "LazyPolicyFlush", m_lazyPolicyFlush);
    readSwitch(T, K, "DBFileOptCache", "DBFileOptCache", m_DBFileOptCache);
    readNumber({T, K, "UserGroupCacheTimeout", &m_userGroupCacheTimeout, 0, kNoMax, 60, false});
    readNumber({T, K, "LazyPolicyFlushMaxEntries", &m_lazyPolicyFlushMaxEntries, 0, kNoMax, 1, false});
    readNumber({T, K, "ArbiterRetryInterval", &m_OmRetryIntervalMin, 1, 240, 1, false});
    readSwitch(S, F, "CustomUrlDomainMatch", "CustomUrlDomainMatch", m_customUrlDomainMatch);
    readSwitch(S, F, "StrictUrlDomainMatch", "StrictUrlDomainMatch", m_strictUrlDomainMatch);
    readSwitch(T, K, "CacheDALTUsers", "CacheDALTUsers", m_cacheDALTUsers);
    readSwitch(T, K, "AllowNonHTMLBlockPage", "AllowNonHTMLBlockPage", m_allowNonHTMLBlockPage);
    readSwitch(T, K, "CheckStateServerOnProtocolBlock", "CheckStateServerOnProtocolBlock",
               m_checkStateServerOnProtocolBlock);
    initBlockMessageBoardPosts();
    // In this pair KestrionServer takes the place of the old section and FilteringManager is the
    // new one, so the same key in FilteringManager wins. A few keys below do likewise, so check
    // the pair before moving one.
    readSwitch(K, F, "SupplementalIpLookup", "SupplementalIpLookup", m_supplementalIpLookup);
    readSwitch(T, K, "SelectiveManualAuth", "SelectiveManualAuth", m_selectiveManualAuthEnabled);
    readSwitch(T, K, "SendWebFilterFeedbackData", "SendWebFilterFeedbackData", m_sendWebFilterFeedbackData);
    readSwitch(T, F, "UserGroupIpPrecedence", "UserGroupIpPrecedence", m_userGroupIpPrecedence);
    readSwitch(T, K, "SSLBlockPage", "SSLBlockPage", m_SSLBlockPage);
    readSwitch(T, K, "SSLManualAuth", "SSLManualAuth", m_SSLManualAuth);
    readSwitch(T, K, "MTULookup", "MTULookup", m_MTULookupEnabled);
    {
      // The accepted values have a gap that a NumberKey range cannot express: 0 is kept as it is,
      // 1 to 4 are raised to 5, and the rest up to 14400 pass. A configured 3 becomes 5 without a
      // report.
      readNumber({K, F, "ServerManagerTimerInterval", &m_serverManagerTimerInterval, 0, 14400, 1, false});
      if (m_serverManagerTimerInterval >= 1 && m_serverManagerTimerInterval <= 4) m_serverManagerTimerInterval = 5;
    }
    readSwitch(K, F, "SecurityCategoryOverride", "SecurityCategoryOverride", m_securityCategoryOverride);
    initSrcSvrOverride();
    initDDSCommTraceLevel();
    readNumber({T, K, "DDSCommRetryTimes", &m_ddsCommRetryTimes, 0, kNoMax, 1, false});
    readNumber({K, F, "DownloadResumeAttempts", &m_downloadResumeAttempts, 0, 10, 1, false});
    initSafeSearchCustomValues();
    readNumber({T, K, "FeedbackAppTimeout", &m_feedbackAppTimeout, 0, kNoMax, 1, false});
    initBlockHTTPSasCONNECT();

    // These rows set valuelessIsZero, so a bare key is judged as 0. The two percentages accept
    // that, while the three with a minimum of 1 report it and keep their settings.
    const NumberKey logDns[] = {
        {L, L, "WarningLevelPercent", &m_warningLevelPercent, 0, 100, 1, true},
        {L, L, "ErrorLevelPercent", &m_errorLevelPercent, 0, 100, 1, true},
        {L, L, "MinTimeBlocked", &m_minTimeBlocked, 1, 86400, 1, true},
        {L, L, "ErrorStateTimeLimit", &m_errorStateTimeLimit, 1, 86400, 1, true},
        {L, L, "LogInterval", &m_logInterval, 1, 86400, 1, true},
    };
    for (const NumberKey& key : logDns) readNumber(key);

    // From here to the end of the block the keys are read by name from the open file, so these
    // calls must stay between Open and Close.
    initLookupCatEngineCats();
    initNamedString("RuleDeskIp", m_RuleDeskIp);
    initRuleDeskPort();
    initCatEngineMaxConnections();
    initNamedInt("CatEngineConnectionTimeout", m_CatEngineConnectionTimeout, 0, 0);
    initNamedInt("CatEngineRetryWaitTime", m_CatEngineRetryWaitTime, 0, 0);
    initNamedInt("CatEngineNumFailuresBeforeDeclaringDown", m_CatEngineNumFailuresBeforeDeclaringDown, 0, 0);
    initNamedString("CASBServerIp", m_CASBServerIp);
    initNamedInt("CASBServerPort", m_CASBServerPort, 0, 65535);
    initNamedInt("CASBServerTimeout", m_CASBServerTimeOut, 0, 0);
    initNamedInt("CASBServerMaxConnections", m_CASBServerMaxConnections, 0, 0);
    initCASBServerMaxRetryTimes();
    initNamedInt("CASBServerRetryWaitTime", m_CASBServerRetryWaitTime, 0, 0);
    initNamedBool("DisableCASBAgent", m_DisableCASBAgent);
    initNamedBool("CASBConditionalLookup", m_CASBConditionalLookup);
    initNamedBool("CASBIgnorePrivateIPAddress", m_CASBIgnorePrivateIPAddress);
    // This call, the next one and initUseLoginID add a missing key to the file, so reading the
    // settings can also write to it.
    initWrittenBackInt("UserPathCacheSize", m_UserPathCacheSize);
    initWrittenBackInt("UserPathCacheTimeout", m_UserPathCacheTimeout);
    initUseLoginID();
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Done reading " << m_defaultIniFileName << " parameters");
  // Comes after the last read by name and the last write-back, since both work on the open file.
  Close();
  return true;
}

// ---------------------------------------------------------------------------
// Texts with a meaning

void KxQRMSvrIniParameters::initDNSLookup() {
  // v starts empty, so an absent key matches no word and the mode stays. The comparison is exact:
  // "Off" or a misspelling is ignored without a report, unlike the switches, which accept any
  // letter case.
  std::string v;
  getStringKey(m_pTarnwellSectionName, m_pKestrionServerSectionName, "EnableDnsLookup", "DNSLookup", v);
  // The numbers double as indexes into the dns array in printValues, so a new mode needs an entry
  // there and a wider bound in the line that prints it.
  if (v == "off") m_DNSLookup = 0;
  else if (v == "on") m_DNSLookup = 1;
  else if (v == "auto") m_DNSLookup = 2;
}

// Maps four exact lower-case words to 0, 10, 20 and 30. The built-in default 10 equals "error",
// and any other text keeps the current level without a report.
void KxQRMSvrIniParameters::initDDSCommTraceLevel() {
  std::string v;
  getStringKey(m_pTarnwellSectionName, m_pKestrionServerSectionName, "DDSCommTraceLevel", "DDSCommTraceLevel", v);
  if (v == "off") m_ddsCommTraceLevel = 0;
  else if (v == "error") m_ddsCommTraceLevel = 10;
  else if (v == "audit") m_ddsCommTraceLevel = 20;
  else if (v == "debug") m_ddsCommTraceLevel = 30;
}

void KxQRMSvrIniParameters::initDomainDiscovery() {
  std::string v;
  getStringKey(m_pTarnwellSectionName, m_pKestrionServerSectionName, "DomainDiscovery", "DomainDiscovery", v);
  // The word itself is stored, so only these three spellings can replace the current one; other
  // text is dropped silently.
  if (v == "subnet" || v == "trusted" || v == "all") m_domainDiscovery = v;
}

void KxQRMSvrIniParameters::initUserDefinedBlockPage() {
  std::string v;
  if (getStringKey(m_pTarnwellSectionName, m_pKestrionServerSectionName, "UserDefinedBlockPage",
                   "UserDefinedBlockPage", v)) {
    // Page and flag change together when the key is present. An absent key leaves both alone, so a
    // flag set by an earlier read stays on until restoreDefaults or the test setter changes it.
    m_UserDefinedBlockPage = v;
    m_UsingUserDefinedBlockPage = true;
  }
}

void KxQRMSvrIniParameters::initBlockHTTPSasCONNECT() {
  // Read as a number, not as a switch: 1 turns the option on, while "true" is reported as
  // unparsable and leaves v at 0.
  int v = 0;
  // The setting can only be turned on here. A 0, a negative number or an absent key leaves it as
  // it was and does not turn it off.
  if (getIntegerKey(m_pKestrionServerSectionName, m_pKestrionServerSectionName, "BlockHTTPSasCONNECT",
                    "BlockHTTPSasCONNECT", v) &&
      v > 0)
    m_blockHTTPSasCONNECT = true;
}

// Keeps the address in two forms, the text as written and a number for use. An absent key changes
// neither; a bare key clears both.
void KxQRMSvrIniParameters::initSrcSvrOverride() {
  std::string v;
  if (!getStringKey(m_pTarnwellSectionName, m_pKestrionServerSectionName, "SrcSvrOverrideIP", "SrcSvrOverrideIP", v))
    return;
  // Stored before the conversion, so after an unusable address getSrcSvrOverride still returns the
  // text from the file while the number is 0.
  m_srcSvrOverride = v;
  if (v.empty()) {
    m_srcSvrOverrideIP = 0;
    return;
  }
  try {
    m_srcSvrOverrideIP = KxInetAddress(v, 0, false).GetIpAddress(false);
  } catch (const KxNetworkException&) {
    m_srcSvrOverrideIP = 0;  // unusable text, or an IPv6 address
  }
}

void KxQRMSvrIniParameters::initBlockMessageBoardPosts() {
  // The list is static and appended to below, so without this a second read would add the
  // categories again. It also means that an absent or empty key ends with nothing blocked.
  m_blockMessageBoardPosts.clear();
  std::string text;
  // Looks in the KestrionServer section alone, without the old-section fallback that lookup
  // offers.
  if (!GetIniFileStringValue(m_fullIniFileName, m_pKestrionServerSectionName, "BlockMessageBoardPosts", text) ||
      text.empty())
    return;
  // Kept as written for printValues, even if some pieces are refused below. An absent or empty key
  // does not reach this line, so the earlier text remains.
  m_xBlockMessageBoardPosts = text;
  if (EqualsNoCase(text, "true") || EqualsNoCase(text, "on")) {
    // A plain "true" or "on" stands for this one category; other categories have to be listed by
    // number.
    m_blockMessageBoardPosts.push_back(kMessageBoardsAndClubsCatNumber);
    return;
  }
  if (EqualsNoCase(text, "false") || EqualsNoCase(text, "off")) return;
  // Each category number on its own: one that does not parse is named and
  // left out, the others still block.
  std::istringstream pieces(text);
  // One string gathers the refused pieces and the other the accepted numbers, so that a single
  // warning can show both. For "112, 0, x5, 70000" the list gets 112, used is "112" and unparsed
  // is "x5,70000".
  std::string unparsed, used;
  for (std::string piece; std::getline(pieces, piece, ',');) {
    piece = TrimBlanks(piece);
    if (piece.empty()) continue;
    long long n = 0;
    // The upper bound is the largest unsigned short, so the cast below cannot wrap 70000 round to
    // some other category.
    if (!WholeNumber(piece, n) || n < 0 || n > 65535) {
      unparsed += (unparsed.empty() ? "" : ",") + piece;
      continue;
    }
    // A zero parses but names no category to block, so it is skipped without being counted as an
    // error.
    if (n == 0) continue;
    m_blockMessageBoardPosts.push_back(static_cast<unsigned short>(n));
    used += (used.empty() ? "" : ",") + std::to_string(n);
  }
  if (!unparsed.empty()) {
    // One report for the whole key, after the loop. If no piece was usable it says "none" and the
    // list stays empty.
    KxIniFile::WarnUnparsedItems(m_pIniFileName, m_pKestrionServerSectionName, "BlockMessageBoardPosts", text,
                                 unparsed, used.empty() ? "none" : used);
  }
}

// Fills the map from a section whose keys are engine numbers, plus one key with a name. Entries
// are added or replaced, so a number no longer in the file keeps its earlier text until
// restoreDefaults clears the map.
void KxQRMSvrIniParameters::initSafeSearchCustomValues() {
  NameValueMap_t entries;
  GetIniFileSectionEntries(m_fullIniFileName, m_pSafeSearchCustomValuesSectionName, entries);
  for (const auto& e : entries) {
    // Engines are numbered; the one named key is read below.
    if (strcasecmp(e.first.c_str(), "YouTubeEDUFilter") == 0) continue;
    long long engine = 0;
    // The upper bound is the largest 32-bit unsigned value, which keeps the cast to the map's key
    // exact. A refused key is reported with its value, and the loop goes on.
    if (!WholeNumber(e.first, engine) || engine < 0 || engine > 0xFFFFFFFFll) {
      KxIniFile::WarnUnparsedKey(m_pIniFileName, m_pSafeSearchCustomValuesSectionName, e.first, e.second);
      continue;
    }
    // Keys that differ as text can be the same number: "7" and "07" both land on 7, and the one
    // visited later stays.
    m_safeSearchCustomValueMap[static_cast<unsigned int>(engine)] = e.second;
  }
  // Read after the loop, so the named key overrides a numeric entry 14.
  std::string v;
  if (getStringKey(m_pSafeSearchCustomValuesSectionName, m_pSafeSearchCustomValuesSectionName, "YouTubeEDUFilter",
                   "YouTubeEDUFilter", v))
    m_safeSearchCustomValueMap[14] = v;
}

// Runs both from readIniFile and as the callback that construct registers with the system-wide
// parameters. It sets two static numbers and reads no ini key, so it needs no open file.
void KxQRMSvrIniParameters::initLanguage() {
  // Ties each source text to its target and its failure message, so that both languages go through
  // the same conversion.
  struct Source {
    KxWString value;
    int* member;
    const char* failure;
  };
  const Source sources[] = {
      {m_sysParameters.GetI18nLocale(), &m_language,
       "KxQRMSvrIniParameters::initLanguage - Unknown Locale Value, default to English"},
      {m_sysParameters.GetKestrionLanguage(), &m_kestrionLanguage,
       "KxQRMSvrIniParameters::initLanguage - Unknown Kestrion Language Value, default to English"},
  };
  for (const Source& s : sources) {
    std::string name;
    KxIString::WideToUTF8(s.value, name);
    // An unknown name does not keep the earlier language, as most readers here do with bad values:
    // it stores 0, the English default that the message mentions.
    int value = 0;
    if (KxI18nDefs::LanguageValFromEnum(name, value)) {
      *s.member = value;
    } else {
      *s.member = 0;
      // The fallback to 0 has been made by now, so without an application object only the log
      // entry is lost.
      if (KxApplication::Exists())
        KxApplication::Itself()->Log(0x41500001, kComponent, kSourceFile, __LINE__, 2) << s.failure << std::ends;
    }
  }
}

// ---------------------------------------------------------------------------
// Keys read by name from the open file

bool KxQRMSvrIniParameters::initBoolValue(std::string sKey, bool& bVal) {
  // Works on a copy: whatever GetBoolean may do to v on failure, the setting stays, and on success
  // the log can show both the old and the new value. The init functions below follow the same
  // pattern.
  bool v = bVal;
  if (!GetBoolean(sKey, v)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Error reading " << sKey);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting " << sKey << " from " << bVal << " to " << v);
  bVal = v;
  return true;
}

// min and max are handed straight to GetInt, so the range is decided there and not in this
// function. A false result means the member was not touched; readIniFile ignores it and goes on
// with the next key.
bool KxQRMSvrIniParameters::initNamedInt(const char* name, int& member, int min, int max) {
  int v = member;
  if (!GetInt(name, v, min, max)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set " << name << ", will use default " << member);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting " << name << " from " << member << " to " << v);
  member = v;
  return true;
}

// Does the same as initBoolValue for a fixed key name, with a log text that names the value kept.
bool KxQRMSvrIniParameters::initNamedBool(const char* name, bool& member) {
  bool v = member;
  if (!GetBoolean(name, v)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set " << name << ", will use default " << member);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting " << name << " from " << member << " to " << v);
  member = v;
  return true;
}

bool KxQRMSvrIniParameters::initNamedString(const char* name, std::string& member) {
  // Starts empty instead of from the member, so the text stored is the one GetString delivers.
  std::string v;
  if (!GetString(name, v)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set " << name << ", will use default " << member);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting " << name << " from " << member << " to " << v);
  member = v;
  return true;
}

bool KxQRMSvrIniParameters::initLookupCatEngineCats() {
  bool v = m_LookupCatEngineCats;
  if (!GetBoolean("LookupCatEngineCats", v)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set LookupCatEngineCats value, will use default " << m_LookupCatEngineCats);
    return false;
  }
  // Logged before the assignment, because afterwards the old value would be gone.
  DIAG_LOG(m_logger, LV_DEBUG, "Setting LookupCatEngineCats from " << m_LookupCatEngineCats << " to " << v);
  m_LookupCatEngineCats = v;
  return true;
}

bool KxQRMSvrIniParameters::initRuleDeskPort() {
  int v = m_RuleDeskPort;
  // The same bounds that checkPort uses for listening ports, but without the uniqueness test: this
  // number may equal one of the service's own ports.
  if (!GetInt("RuleDeskPort", v, 1024, 65535)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set RuleDeskPort,will use default " << m_RuleDeskPort);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting RuleDeskPort from " << m_RuleDeskPort << " to " << v);
  m_RuleDeskPort = v;
  return true;
}

bool KxQRMSvrIniParameters::initCASBServerMaxRetryTimes() {
  int v = m_CASBServerMaxRetryTimes;
  if (!GetInt("CASBServerMaxRetryTimes", v, 0, 0)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Haven't set CASBServerMaxRetryTimes, will use default " << m_CASBServerMaxRetryTimes);
    return false;
  }
  // The limits given to GetInt include 0, so a zero that was read successfully has to be turned
  // down here. The function then returns false, as for a missing key, and the current count stays.
  if (v == 0) {
    DIAG_LOG(m_logger, LV_DEBUG, "CASBServerMaxRetryTimes Cannot be 0, will use default " << m_CASBServerMaxRetryTimes);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting CASBServerMaxRetryTimes from " << m_CASBServerMaxRetryTimes << " to " << v);
  m_CASBServerMaxRetryTimes = v;
  return true;
}

// Reads the key under its present spelling and falls back to the older one with a single n. Only
// if both calls fail does the setting stay with a false result.
bool KxQRMSvrIniParameters::initCatEngineMaxConnections() {
  // Bounded: the engine's health keeps at least 16 records of recent
  // questions a connection, and reads 4 a connection at each failure.
  const int kMin = 1, kMax = 5000;
  int v = m_CatEngineMaxConnections;
  if (!GetInt("CatEngineMaxConnections", v, kMin, kMax)) {
    // Tried second, so the newer spelling wins when the file has both. cleanIniFile turns the old
    // spelling into the new one in the file itself.
    if (!GetInt("CatEngineMaxConections", v, kMin, kMax)) {
      DIAG_LOG(m_logger, LV_DEBUG,
               "Haven't set CatEngineMaxConnections, will use default " << m_CatEngineMaxConnections);
      return false;
    }
    DIAG_LOG(m_logger, LV_DEBUG, "Found old CatEngineMaxConections setting.");
  }
  // A 200 in the file is treated like an unset key: with the default 100 in force, the setting
  // stays 100 and the result is still true. The neighbouring values 199 and 201 are stored
  // normally.
  if (v == 200 || v == m_CatEngineMaxConnections) {
    DIAG_LOG(m_logger, LV_DEBUG, "Using default CatEngineMaxConnections value " << m_CatEngineMaxConnections);
    return true;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Setting CatEngineMaxConnections to " << v);
  m_CatEngineMaxConnections = v;
  return true;
}

// True means that the number was read or that the key was added. The value added is the member's
// current one, so it is the built-in default only if nothing has changed it before.
bool KxQRMSvrIniParameters::initWrittenBackInt(const char* name, int& member) {
  int v = member;
  if (GetInt(name, v, 0, 0)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Setting " << name << " from " << member << " to " << v);
    member = v;
    return true;
  }
  DIAG_LOG(m_logger, LV_DEBUG, name << " not found, adding with default of " << member);
  // Writes to the file that readIniFile has open, so this function must be called before Close.
  return WriteVariableAndValue(name, std::to_string(member));
}

bool KxQRMSvrIniParameters::initUseLoginID() {
  bool v = m_UseLoginID;
  if (GetBoolean("UseLoginID", v)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Setting UseLoginID from " << m_UseLoginID << " to " << v);
    m_UseLoginID = v;
    return true;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "UseLoginID not found, adding with default of " << m_UseLoginID);
  // Adds the key with the current setting spelled as a word, so a later read finds it in the file.
  return WriteVariableAndValue("UseLoginID", m_UseLoginID ? "True" : "False");
}

// ---------------------------------------------------------------------------
// The key rename

bool KxQRMSvrIniParameters::cleanIniFile() {
  // False is also the normal answer for a file without the old key, so callers should not treat it
  // as a failure. readIniFile does not call this; it accepts both spellings by itself.
  return renameSetting(m_pKestrionServerSectionName, "CatEngineMaxConections", "CatEngineMaxConnections");
}

// Moves a value to a new key name in three steps: read, delete, add. The value must be read before
// the delete, which removes its only source. Each step that fails ends the function with false,
// and a failure of the last one comes after the old key has left the file.
bool KxQRMSvrIniParameters::renameSetting(const std::string& section, const std::string& oldName,
                                          const std::string& newName) {
  std::string value;
  if (!GetIniFileStringValue(m_fullIniFileName, section, oldName, value)) {
    DIAG_LOG(m_logger, LV_DEBUG, "Did not find old setting " << oldName);
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG,
           "Replacing old setting " << oldName << ", value = " << value << " in section " << section);
  if (!DeleteIniFileKey(m_fullIniFileName, section, oldName, false)) {
    // A warning, unlike the missing old key above, which is an ordinary case and logged at debug
    // level. The file still has the old key, so the rename can be tried again.
    DIAG_LOG(m_logger, LV_WARN, "Old INI setting " << oldName << " could not be deleted");
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Old setting " << oldName << " was deleted");
  if (!SetIniFileStringValue(m_fullIniFileName, section, newName, value)) {
    DIAG_LOG(m_logger, LV_WARN, "New INI setting " << newName << " could not be added");
    return false;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "New setting " << newName << " was added");
  return true;
}

// ---------------------------------------------------------------------------
// Text getters

#define KX_TEXT_GETTER(getter, member)                        \
  void KxQRMSvrIniParameters::getter(std::string& out) {      \
    kstr::Lock<KxCriticalSection> lock(m_myCritSection);      \
    out += member;                                            \
  }
// Each getter appends to the caller's string and does not replace it: a string holding "x" and a
// member "subnet" give "xsubnet". Pass an empty string to get the bare value. The copy is made
// under the lock, so no reference to a shared string leaves the class.
KX_TEXT_GETTER(getRuleDeskIp, m_RuleDeskIp)
KX_TEXT_GETTER(getCASBServerIp, m_CASBServerIp)
KX_TEXT_GETTER(getStateServerLocation, m_stateServerLocation)
KX_TEXT_GETTER(getSrcSvrOverride, m_srcSvrOverride)
KX_TEXT_GETTER(getSSLCertPEMFile, m_SSLCertPEMFile)
KX_TEXT_GETTER(getSSLKeyPEMFile, m_SSLKeyPEMFile)
KX_TEXT_GETTER(getConfigServiceLocation, m_configServiceLocation)
KX_TEXT_GETTER(getPerfMonDllLocation, m_perfMonDllLocation)
KX_TEXT_GETTER(getRegkeyInfoServerName, m_RegkeyInfoServerName)
KX_TEXT_GETTER(getDomainDiscovery, m_domainDiscovery)
KX_TEXT_GETTER(getNTDomainController, m_WindowsDomainController)
KX_TEXT_GETTER(getDatabaseCGIName, m_masterDataBaseCGIName)
KX_TEXT_GETTER(getUserDefinedBlockPage, m_UserDefinedBlockPage)
KX_TEXT_GETTER(getDatabaseServerName, m_masterDataBaseServerName)
KX_TEXT_GETTER(getBlockPageServerName, m_blockMsgServerName)
KX_TEXT_GETTER(getAfterWorkName, m_afterWorkLinkName)
#undef KX_TEXT_GETTER

void KxQRMSvrIniParameters::setServerNamesForTests(const std::string& blockPageServer,
                                                   const std::string& databaseServer, const std::string& infoServer) {
  // One hold of the lock covers all three names. The getters lock one at a time, so a reader that
  // fetches several names may still see a mix of old and new.
  kstr::Lock<KxCriticalSection> lock(m_myCritSection);
  m_blockMsgServerName = blockPageServer;
  m_masterDataBaseServerName = databaseServer;
  m_RegkeyInfoServerName = infoServer;
}

void KxQRMSvrIniParameters::setUserDefinedBlockPageForTests(const std::string& page) {
  kstr::Lock<KxCriticalSection> lock(m_myCritSection);
  m_UserDefinedBlockPage = page;
  // Keeps the flag in step with the page, so an empty page switches the user-defined block page
  // off again.
  m_UsingUserDefinedBlockPage = !page.empty();
}

// Changes the setting in memory and not the file. The text is not checked, and a later readIniFile
// replaces it if the file has the key.
void KxQRMSvrIniParameters::setRuleDeskIp(const std::string& ip) {
  kstr::Lock<KxCriticalSection> lock(m_myCritSection);
  m_RuleDeskIp = ip;
}

bool KxQRMSvrIniParameters::getSafeSearchCustomValue(unsigned int id, std::string& value) {
  // find is used instead of the index operator, which would insert an empty entry for an unknown
  // number. When nothing is found, value keeps what the caller put there. Number 14 reaches the
  // text of YouTubeEDUFilter.
  auto it = m_safeSearchCustomValueMap.find(id);
  if (it == m_safeSearchCustomValueMap.end()) return false;
  value = it->second;
  return true;
}

// ---------------------------------------------------------------------------
// Diagnostics

void KxQRMSvrIniParameters::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  PrintHeader(stream, "IniParameters", level);
  stream << "\r\n";
  // A level outside eGeneral to eDetails gets the header and blank lines but no settings. Inside
  // that range the level makes no difference, since printValues takes none.
  if (level < eGeneral || level > eDetails) {
    stream << "\r\n";
    return;
  }
  stream << "Initialization file: " << m_pIniFileName << "\r\n";
  printValues(stream);
  stream << "\r\n";
}

void KxQRMSvrIniParameters::printValues(std::ostream& out) {
  // The value parameter is generic, so one helper prints numbers, strings and the words from sw.
  // The unit is appended without a separator and has to bring its own leading blank.
  auto line = [&](const char* name, const auto& value, const char* unit = "") {
    out << "    " << name << ": " << value << unit << "\r\n";
  };
  auto sw = [](bool b) { return b ? "on" : "off"; };
  // Integer division rounds down: 52428800 prints as 50 MB, but 1500000 bytes, possible through
  // setDBLoadMaxMemUsage, prints as 1 MB.
  auto mb = [&](const char* name, int bytes) { line(name, bytes / kMB, " MB"); };
  auto locale = [](int category) {
    // A null second argument makes setlocale report the locale without changing it. The result is
    // copied into a string because a later setlocale call may overwrite the buffer it points to.
    const char* l = std::setlocale(category, nullptr);
    return std::string(l ? l : "");
  };
  // Indexed by m_DNSLookup, so the order must match the numbers that initDNSLookup assigns.
  const char* dns[] = {"off", "on", "auto"};

  out << "  " << m_pKestrionServerSectionName << "\r\n";
  line("WindowsDomainController", m_WindowsDomainController);
  line("BlockMsgServerName", m_blockMsgServerName);
  line("BlockMsgServerPort", m_blockMsgServerPort);
  line("SecureHTTPServerPort", m_secureHTTPServerPort);
  line("KestrionServerPort", m_kesTrionServerPort);
  line("MaxDALTConnections", m_maxDALTConnections);
  line("MinDALTConnections", m_minDALTConnections);
  line("MaxHTTPConnections", m_maxHTTPConnections);
  line("MinHTTPConnections", m_minHTTPConnections);
  line("BlockMsgServerTimeout", m_httpTimeout);
  line("BlockMsgServerBacklog", m_httpBacklog);
  line("ConnectionStatsDepth", m_connectionStatsDepth);
  line("DALTLatencyLogThreshold", m_DALTLatencyLogThreshold);
  line("DALTLatencyLogInterval", m_DALTLatencyLogInterval);
  // The range test protects the array index; a number outside 0 to 2 is shown as "auto".
  line("DNSLookup", m_DNSLookup >= 0 && m_DNSLookup <= 2 ? dns[m_DNSLookup] : "auto");
  line("DNSCacheSize", m_DNSCacheSize);
  line("BlockMapTimeout", m_blockMapTimeout);
  line("ThreadTimeout", m_threadTimeout);
  // Timeouts appear in stored units, not as written in the file: ManualAuthTimeout = 10 is
  // multiplied by 60 when read and prints as 600.
  line("ManualAuthTimeout", m_manualAuthTimeout);
  line("ManualAuthHttpsTimeout", m_manualAuthHttpsTimeout);
  line("ManualAuthPostTimeout", m_manualAuthPostTimeout);
  line("ManualAuthLogTimeout", m_manualAuthLogTimeout);
  line("DNSCacheTimeout", m_DNSCacheTimeout);
  line("PolicyCacheTimeout", m_policyCacheTimeout);
  line("PolicyCacheTimeoutInterval", m_policyCacheTimeoutInterval);
  line("UserGroupCacheTimeout", m_userGroupCacheTimeout);
  line("LazyPolicyFlushMaxEntries", m_lazyPolicyFlushMaxEntries);
  line("LogLevel", m_logLevel);
  // Printed as the plain unsigned number and not in dotted form; 0 means that no usable override
  // address is set.
  line("SrcSvrOverrideIP", m_srcSvrOverrideIP);
  line("Language", m_language);
  line("Kestrion language", m_kestrionLanguage);
  line("current LC_ALL", locale(LC_ALL));
  line("current LC_CTYPE", locale(LC_CTYPE));
  line("current LC_TIME", locale(LC_TIME));
  line("UseGlobalVersion", sw(m_useGlobalVersion));
  line("PIXConnection", sw(m_PIXConnectionOption));
  line("PIXCache", sw(m_PIXCacheOption));
  line("PIXCacheMore", sw(m_PIXCacheMoreOption));
  line("PerConnectionStats", sw(m_perConnectionStats));
  line("UserServiceFailAuth", sw(m_userServiceFailAuth));
  line("UTF8LDAPInterface", sw(m_dirServiceUTF8));
  line("AutoDetectCharSet", sw(m_autoDetectCharSet));
  line("LogManAuthFailure", sw(m_logManAuthFailure));
  line("CacheDALTUsers", sw(m_cacheDALTUsers));
  line("AllowNonHTMLBlockPage", sw(m_allowNonHTMLBlockPage));
  line("CheckStateServerOnProtocolBlock", sw(m_checkStateServerOnProtocolBlock));
  // Shows the text of the key as it was given, which may include pieces that
  // initBlockMessageBoardPosts refused.
  line("BlockMessageBoardPosts", m_xBlockMessageBoardPosts);
  line("UsePolicyCacheTimeoutRandomizer", sw(m_usePolicyCacheTimeoutRandomizer));
  line("LazyPolicyFlush", sw(m_lazyPolicyFlush));
  line("DBFileOptCache", sw(m_DBFileOptCache));
  line("SSLBlockPage", sw(m_SSLBlockPage));
  line("SSLManualAuth", sw(m_SSLManualAuth));
  line("HttpConnectTimeout", m_httpConnectTimeout_sec);
  line("HttpSendTimeout", m_httpSendTimeout_sec);
  line("HttpRecvTimeout", m_httpRecvTimeout_sec);
  line("Hmode", m_hmode);
  line("RTUInterval", m_rtuInterval);
  line("DDSCommTraceLevel", m_ddsCommTraceLevel);
  line("DDSCommRetryTimes", m_ddsCommRetryTimes);
  mb("DBUpperMemoryThreshold", m_dbUpperMemoryThreshold);
  line("DBMemoryManagerBlockSize", m_dbMemoryManagerBlockSize, " bytes");
  mb("DBSiteIndexMaxMemUsage", m_dbSiteIndexMaxMemUsage);
  mb("DBIpIndexMaxMemUsage", m_dbIpIndexMaxMemUsage);
  mb("DBHostIndexMaxMemUsage", m_dbHostIndexMaxMemUsage);
  mb("DBLoadMaxMemUsage", m_dbLoadMaxMemUsage);
  mb("DBLoadMaxMemUsageIPv6", m_dbLoadMaxMemUsageIPv6);
  mb("DBLoadMaxMemUsageIPRange", m_dbLoadMaxMemUsageIPRange);

  // The headings group the output and do not tell where a key is read from: StateServerPort is
  // listed below, but readIniFile looks for it under Tarnwell and KestrionServer.
  out << "  " << m_pFilteringManagerSectionName << "\r\n";
  line("AfterWorkLink", m_afterWorkLinkName);
  line("MasterDatabaseServerName", m_masterDataBaseServerName);
  line("GetDbCGIObject", m_masterDataBaseCGIName);
  line("SupplementalRegex", sw(m_useRegex));
  line("InfoServerName", m_RegkeyInfoServerName);
  line("PerfMonDll", m_perfMonDllLocation);
  line("ConfigService", m_configServiceLocation);
  line("SSLKeyFileLoc", m_SSLKeyPEMFile);
  line("SSLCertFileLoc", m_SSLCertPEMFile);
  line("LoadProtocols", sw(m_loadProtocols));
  line("CustomUrlDomainMatch", sw(m_customUrlDomainMatch));
  line("StrictUrlDomainMatch", sw(m_strictUrlDomainMatch));
  line("SupplementalIpLookup", sw(m_supplementalIpLookup));
  line("MTULookup", sw(m_MTULookupEnabled));
  line("SelectiveManualAuth", sw(m_selectiveManualAuthEnabled));
  line("SendWebFilterFeedbackData", sw(m_sendWebFilterFeedbackData));
  line("FeedbackAppTimeout", m_feedbackAppTimeout);
  line("UserGroupIpPrecedence", sw(m_userGroupIpPrecedence));
  line("ServerManagerTimerInterval", m_serverManagerTimerInterval);
  line("SecurityCategoryOverride", sw(m_securityCategoryOverride));
  line("StateServerLocation", m_stateServerLocation);
  line("StateServerPort", m_stateServerPort);
  line("StateServerTimeout", m_stateServerTimeout, " ms");
  line("StateServerTimeBetweenRetries", m_stateTimeBetweenRetries, " sec");
  line("MuxServerTimeBetweenRetries", m_muxServerTimeBetweenRetries, " sec");

  out << "  " << m_pDiagnosticsSectionName << "\r\n";
  line("DiagServerPort", m_diagServerPort);
  out << "  " << m_pXidSectionName << "\r\n";
  line("QueryInterval", m_xidQueryInterval);
  out << "  " << m_pLogDNSSectionName << "\r\n";
  line("WarningLevelPercent", m_warningLevelPercent);
  line("ErrorLevelPercent", m_errorLevelPercent);
  line("MinTimeBlocked", m_minTimeBlocked);
  line("ErrorStateTimeLimit", m_errorStateTimeLimit);
  line("LogInterval", m_logInterval);

  out << "  " << m_pSafeSearchCustomValuesSectionName << "\r\n";
  // The entries carry their engine numbers, so the text from YouTubeEDUFilter shows up under 14
  // and not under its name.
  for (const auto& e : m_safeSearchCustomValueMap) out << "    " << e.first << ": " << e.second << "\r\n";
  // The settings from here on follow without a heading of their own. Their switches are cast to
  // int and print as 1 or 0, where the earlier ones print on or off; anything that parses this
  // output has to expect both.
  line("LookupCatEngineCats", int(m_LookupCatEngineCats));
  line("RuleDeskIp", m_RuleDeskIp);
  line("RuleDeskPort", m_RuleDeskPort);
  line("CatEngineMaxConnections", m_CatEngineMaxConnections);
  line("CatEngineConnectionTimeout", m_CatEngineConnectionTimeout);
  line("CatEngineRetryWaitTime", m_CatEngineRetryWaitTime);
  line("CatEngineNumFailuresBeforeDeclaringDown", m_CatEngineNumFailuresBeforeDeclaringDown);
  line("ReverseDNS", int(m_ReverseDNS));
  line("CASBServerIp", m_CASBServerIp);
  line("CASBServerPort", m_CASBServerPort);
  line("CASBServerTimeout", m_CASBServerTimeOut);
  line("CASBServerMaxConnections", m_CASBServerMaxConnections);
  line("CASBServerMaxRetryTimes", m_CASBServerMaxRetryTimes);
  line("CASBServerRetryWaitTime", m_CASBServerRetryWaitTime);
  line("DisableCASBAgent", int(m_DisableCASBAgent));
  line("CASBConditionalLookup", int(m_CASBConditionalLookup));
  line("CASBIgnorePrivateIPAddress", int(m_CASBIgnorePrivateIPAddress));
  line("UseLoginID", int(m_UseLoginID));
  line("UserPathCacheSize", m_UserPathCacheSize);
  line("UserPathCacheTimeout", m_UserPathCacheTimeout);
}

// Builds the full text in memory and hands it over as one multi-line value. eDetails lies within
// the range PrintSelf accepts, so the settings are included.
void KxQRMSvrIniParameters::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  PrintSelf(text, eDetails);
  inspector.reportMultiLineValue("iniParameters", text.str());
}
