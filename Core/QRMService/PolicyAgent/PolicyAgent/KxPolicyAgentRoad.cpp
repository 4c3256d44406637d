// The request entry, the HTTP lookup road, the special cases and user
// identification of the policy agent.
#include <algorithm>
#include <exception>

#include "CloudAppCache.h"
#include "CloudAppCacheEntry.h"
#include "Clock.h"
#include "KxBlockServerConfig.h"
#include "KxCategoryAgent.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxFileTypes.h"
#include "KxOutsideWait.h"
#include "KxPolicyAgent.h"
#include "KxProtocolLookup.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxStateAgent.h"
#include "KxThreadScratch.h"
#include "KxUserMap.h"
#include "KxUTF8String.h"

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed because tolower is undefined for negative char values.
bool KxRoadEqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Once-per-request counts (see KxOutsideWait).
const KxOutsideWait::Site kRoadLookupRateSite;
const KxOutsideWait::Site kRoadReauthCheckSite;
const KxOutsideWait::Site kRoadReauthAnswerSite;

}  // namespace

// For callers without categories, codes or a referrer. The cloud app id is set to the skipped
// value here, and it survives the reset at the start of HttpLookup.
int KxPolicyAgent::lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                          KxDisposition& disp, bool& logProtocol, KxDALTConnection* connection) {
  disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
  static const std::vector<unsigned short> kNoCategories;
  static const TftList_t kNoCodes;
  return lookup(url, user, sourceAddress, method, disp, logProtocol, kNoCategories, kNoCodes, std::string(),
                connection);
}

// FTP, HTTPS and Gopher requests are first checked as protocols. A block there settles the
// request, while a permit still has to pass the HTTP lookup. On REDO_WITH_NEW_USER the caller must
// call again.
int KxPolicyAgent::lookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                          KxDisposition& disp, bool& logProtocol,
                          const std::vector<unsigned short>& dynamicallyGeneratedCategories, const TftList_t& tftCodes,
                          const std::string& refererException, KxDALTConnection* connection) {
  logProtocol = false;
  const KxUrl::ServiceType service = url.getServiceType();
  if (service == KxUrl::KX_SERVICE_FTP || service == KxUrl::KX_SERVICE_HTTPS || service == KxUrl::KX_SERVICE_GOPHER) {
    const KxPolicySetData& data = getData();
    KxInt16 protocolId = 0;
    int port = 0;
    if (service == KxUrl::KX_SERVICE_FTP) {
      protocolId = data.GetFTPProtocolId();
      port = 21;
    } else if (service == KxUrl::KX_SERVICE_HTTPS) {
      protocolId = data.GetHTTPSProtocolId();
      port = 443;
    } else {
      protocolId = data.GetGopherProtocolId();
      port = 70;
    }
    // An id of 0 means that the policy data has no such protocol, so the request goes straight to
    // the HTTP lookup.
    if (protocolId != 0) {
      KxProtocolResult result;
      KxInetAddress destAddress;
      url.getIpAddress(destAddress);
      ProtocolLookup(protocolId, port, sourceAddress, destAddress, user, connection, result);
      if (result.m_disp.m_blockRequest) {
        const bool checkState = KxQRMSvrIniParameters::getCheckStateServerOnProtocolBlock();
        // The block was found for a user who has since been replaced, so it is dropped before
        // anything is copied into disp.
        if (checkState && KxStateAgent::itself() && UserInReauthCounted(user, sourceAddress)) return REDO_WITH_NEW_USER;
        disp = result.m_disp;
        const cKXCategory protocolCategory(KxCategoryAgent::s_protocolCatNumber, 0, nullptr, 0, 65535);
        disp.m_blockCategory = protocolCategory;
        KxPolicyCacheEntry entry = m_cache->GetPolicy(user, sourceAddress, connection);
        const std::time_t t = kstr::Clock::Time();
        // The local override is tested first. The state server is asked only if the setting for
        // protocol blocks allows it.
        if (t < entry.GetPasswordOverrideTimeout() ||
            (checkState && disp.m_blockRequest && checkUserInPasswordOverride(user, sourceAddress, connection))) {
          disp.m_blockRequest = false;
          disp.m_loggingDisposition = KxDisposition::PASSWORD_OVERRIDER_NOT_BLOCKED;
        } else {
          disp.m_fileType = static_cast<std::int16_t>(KxFileTypes::Instance().GetFileTypeId(url.getExtension()));
          const std::vector<cKXCategory> categories(1, protocolCategory);
          // A protocol block has no embedded URL and just one category, so an empty URL and the
          // same list twice are passed. The time t that was tested against the override is used
          // for the page and for UserBlocked too.
          createBlockRedirect(disp, url, KxUrl(), user, method, sourceAddress, categories, categories, t);
          m_cache->UserBlocked(user, sourceAddress, t);
          // The one place where logProtocol can become true. An overridden block and the HTTP road
          // leave it false.
          logProtocol = result.m_logRequested;
        }
        return LOOKUP_OK;
      }
    }
  }
  return HttpLookup(url, user, sourceAddress, method, disp, dynamicallyGeneratedCategories, tftCodes,
                    refererException, connection);
}

void KxPolicyAgent::ProtocolLookup(short protocolID, int port, const KxInetAddress& srcAddr,
                                   const KxInetAddress& destAddr, KxUser& user, KxDALTConnection* connection,
                                   KxProtocolResult& lookupResult) {
  // A change of user is followed by exactly one more run. The status of the second run is not
  // looked at, so its result stands and the call cannot loop.
  if (m_protocolLookup->ProtocolLookup(protocolID, port, srcAddr, destAddr, user, connection, lookupResult, nullptr) ==
      KxProtocolLookup::REDO_WITH_NEW_USER) {
    m_protocolLookup->ProtocolLookup(protocolID, port, srcAddr, destAddr, user, connection, lookupResult, nullptr);
  }
}

// Takes the request through a fixed order: own servers and permitted hosts, user, role,
// categories, policy, sessions and overrides, block page. The later steps read what the earlier
// ones left in disp, so they cannot be moved freely. REDO_WITH_NEW_USER asks the caller to run it
// all again.
int KxPolicyAgent::HttpLookup(KxUrl& url, KxUser& user, const KxInetAddress& sourceAddress, Method method,
                              KxDisposition& disp, const std::vector<unsigned short>& dynamicallyGeneratedCategories,
                              const TftList_t& tftCodes, const std::string& referrerUrl,
                              KxDALTConnection* connection) {
  if (!Slot()) return LOOKUP_OK;
  // Once, though a handed-off request runs again.
  if (KxOutsideWait::Counts(kRoadLookupRateSite)) ++m_lookupRateCounter;
  // Clears what an earlier run may have left, while the cloud app id set by the caller stays.
  disp.ResetButKeepCloudAppId();
  // Must come before HandleSpecialCases, which compares the host with most of the server names
  // exactly.
  url.normalizeHostname();
  KxThreadScratch<std::vector<cKXCategory>, struct DecisionCategories> categoriesScratch;
  std::vector<cKXCategory>& categories = categoriesScratch.Get();
  // The scratch vector may still hold the categories of an earlier request. The second one below
  // has its own tag type, which keeps the two lists apart.
  categories.clear();

  Mark(connection, &KxDALTConnection::checkSpecialCases);
  if (HandleSpecialCases(url, disp)) return LOOKUP_OK;

  Mark(connection, &KxDALTConnection::checkUser);
  HttpLookupCommonData commonData(url, user, sourceAddress, method, disp);
  const bool isHttps = url.getServiceType() == KxUrl::KX_SERVICE_HTTPS;
  const bool bBlockForManualAuth = CheckAndUpdateUser(commonData, isHttps);

  Mark(connection, &KxDALTConnection::roleLookup);
  // Comes after CheckAndUpdateUser, because that may have replaced the user's path, and the role
  // as well as both policy entries depend on it.
  const KX_ROLE_ID roleId = KxRoleAgent::itself()->lookup(sourceAddress, user);

  KxUrl embeddedUrl;
  bool isSafeSearch = false, isRecommend = false, isSecurityOverride = false, foundSecurityCats = false,
       foundSecurityOverride = false;
  HttpLookupCategoryCommonFlags categoryFlags(isSafeSearch, isRecommend, isSecurityOverride, foundSecurityCats,
                                              foundSecurityOverride);
  KeywordMatches_t keywords;
  KxThreadScratch<std::vector<cKXCategory>, struct DecisionOriginalCategories> originalScratch;
  std::vector<cKXCategory>& originalCategories = originalScratch.Get();
  originalCategories.clear();
  HandleCategoriesAndKeywords(url, categories, embeddedUrl, categoryFlags, keywords, originalCategories, disp, tftCodes,
                              dynamicallyGeneratedCategories, roleId, connection);
  // The request is already known to be blocked, but the redirect needs the categories and the
  // embedded URL, so it waits until here. No policy is read, as the user is not known yet.
  if (bBlockForManualAuth) {
    createBlockRedirect(disp, url, embeddedUrl, user, method, sourceAddress, categories, originalCategories);
    return LOOKUP_OK;
  }

  Mark(connection, &KxDALTConnection::getPolicy);
  KxPolicyCacheEntry categoryCacheEntry = m_cache->GetPolicy(user, sourceAddress, connection);
  const CloudAppCacheEntry cloudAppCacheEntry = m_cloudAppCache->GetPolicy(user, sourceAddress, connection);
  KxDisposition embeddedDisp(disp);
  bool oneMatched = false, bothMatched = false, cloudAppPolicyMatched = false, sanctionedOnly = false;
  HttpLookupCloudAppCommonFlags cloudAppFlags(oneMatched, bothMatched, cloudAppPolicyMatched, sanctionedOnly);

  Mark(connection, &KxDALTConnection::casbLookup);
  HandleCasbAppLookup(url, embeddedUrl, cloudAppCacheEntry, disp, embeddedDisp, cloudAppFlags);
  // Copied after the cloud app lookup, so it starts from whatever that step wrote to disp.
  KxDisposition cloudAppDisp(disp);
  {
    const KxUrl referrer(referrerUrl);
    HandlePolicyLookup(categoryCacheEntry, cloudAppCacheEntry, commonData, roleId, embeddedUrl, referrer, categories,
                       categoryFlags, cloudAppFlags, cloudAppDisp, embeddedDisp, connection);
  }
  // Runs before the logging dispositions, so a block set here goes through the same override
  // checks as one from the policy.
  HandleBlockPosts(method, cloudAppPolicyMatched, categories, disp, connection);

  // One time value serves the session checks and the block page, so a session cannot count as
  // running in one and ended in the other.
  const std::time_t now = MarkAndTime(connection, &KxDALTConnection::setDisposition);
  if (HandleLoggingDispositions(cloudAppPolicyMatched, isSecurityOverride, foundSecurityCats, sourceAddress, now,
                                categoryCacheEntry, user, disp, connection)) {
    return REDO_WITH_NEW_USER;
  }
  // Each of these two acts on a block that is still coded as a quota or continue block after the
  // local sessions were tried.
  HandleStateServerExistingQuotaSession(user, sourceAddress, cloudAppPolicyMatched, disp);
  HandleStateServerExistingContinueSession(user, sourceAddress, cloudAppPolicyMatched, disp);

  Mark(connection, &KxDALTConnection::checkPostConditions);
  checkSpecialPostConditions(disp, url);
  UpdateKeywordForDisp(cloudAppPolicyMatched, keywords, disp);
  if (isRecommend || disp.m_blockCategory.getNumber() == KxCategoryAgent::s_dynamicContentCatNumber) {
    disp.m_urlAttributes.setRecommendRealTimeContentScanning(true);
  }
  // Comes last so that the response is built from the final decision, after sessions and post
  // conditions have had their say.
  HandleBlockPageResponse(commonData, cloudAppDisp, embeddedUrl, categories, originalCategories, now,
                          cloudAppPolicyMatched, categoryFlags, connection);
  return LOOKUP_OK;
}

std::time_t KxPolicyAgent::MarkAndTime(KxDALTConnection* connection, void (KxDALTConnection::*stage)()) {
  if (!connection) return kstr::Clock::Time();
  (connection->*stage)();
  // Uses the time of the stage just marked instead of reading the clock again. The division drops
  // the fraction, so 1500999 milliseconds give 1500 seconds.
  return static_cast<std::time_t>(connection->lastStageMillis() / 1000);
}

// True for the agent's own servers and for permitted hosts, which must stay reachable whatever the
// policy says; a blocked block page would send the browser round in circles.
bool KxPolicyAgent::checkSpecialCases(const KxUrl& url) {
  const std::string& host = url.getHostname();
  // An empty host goes to no server: unresolved server addresses are empty
  // too and must not match it.
  if (!host.empty()) {
    if (KxRoadEqualsNoCase(host, m_blockPageServerName)) return true;
    if (m_blockServerConfig && m_blockServerConfig->CheckCustomBlockPageHostname(host)) return true;
    if (host == m_downloadServerName || host == m_downloadServerIP || host == m_regkeyInfoServerName ||
        host == m_regkeyInfoServerIP) {
      return true;
    }
  }
  KxInetAddress address;
  url.getIpAddress(address);
  // One reader serves both searches. The host is looked up as a whole, and no parent domain is
  // tried here.
  const KxSnapshot<PermittedHosts>::Reader permitted(m_permitted);
  if (permitted->ips.find(address) != permitted->ips.end()) return true;
  return permitted->domains.find(host) != permitted->domains.end();
}

// Ends the lookup before user, role or policy are read, so these hosts are permitted for everyone.
bool KxPolicyAgent::HandleSpecialCases(const KxUrl& url, KxDisposition& disp) {
  if (!checkSpecialCases(url)) return false;
  disp.m_loggingDisposition = KxDisposition::CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT;
  try {
    // The category serves the record, not the decision. If creating it fails, a warning is logged
    // and the permit set above stands.
    disp.m_blockCategory = KxCategoryAgent::itself()->createCategory(KxCategoryAgent::s_miscellaneousCatNumber, 0);
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "createCategory failed");
  }
  return true;
}

// The state agent is used without a null test, so callers have to check KxStateAgent::itself()
// first.
bool KxPolicyAgent::UserInReauthCounted(KxUser& user, const KxInetAddress& address) {
  // Two sites: the check may hand off, and the run that waits counts the answer.
  if (KxOutsideWait::Counts(kRoadReauthCheckSite)) m_checkReauthFromStateServer.fetch_add(1, std::memory_order_relaxed);
  const bool answer = KxStateAgent::itself()->UserInReauth(user, address);
  if (answer && KxOutsideWait::Counts(kRoadReauthAnswerSite)) {
    m_reauthFromStateServer.fetch_add(1, std::memory_order_relaxed);
  }
  return answer;
}

// Finds the user to decide for, trying an account override, the given path, the transparent
// identification service and the manual logon map in turn. It returns true only when the user must
// log on first.
bool KxPolicyAgent::CheckAndUpdateUser(HttpLookupCommonData& commonData, bool isHttps) {
  const KxInetAddress& address = commonData.m_sourceAddress;
  KxUser& user = commonData.m_user;
  KxWString overrideUser;
  if (KxOverrideUserMap::Itself().Get(address, overrideUser, 0)) {
    // Without a state agent, or when it reports no reauthentication, the local override entry is
    // taken as it is.
    if (!KxStateAgent::itself() || !UserInReauthCounted(user, address)) {
      user.setPath(overrideUser);
      return false;
    }
    overrideUser.clear();
    // Read again because the entry may have changed or gone while the state server was asked. If
    // it is gone, the override was cancelled and the ordinary identification goes on below.
    if (KxOverrideUserMap::Itself().Get(address, overrideUser, 0)) {
      user.setPath(overrideUser);
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "User account override from State Server for " << address.ToString() << " user \""
                                                              << makeString(user.getPath()) << "\"");
      return false;
    }
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "User account override cancelled from State Server for " << address.ToString());
  }
  const KxSelectiveAuth::AuthType type = m_selectiveAuth.Lookup(address, user);
  const bool ignoreXid =
      type == KxSelectiveAuth::AuthType_NeverAuthIgnoreXID || type == KxSelectiveAuth::AuthType_AlwaysAuthIgnoreXID;
  // The given path is dropped, so the name can come only from a manual logon.
  if (ignoreXid) user.setPath(KxWString());
  if (user.getDSType() != L"RFUSER" && !ignoreXid) {
    if (!user.getPath().empty()) return false;
    KxWString name;
    // A non-zero status is a failure, and clearing the name keeps a partly filled one from being
    // used.
    if (KxTransIdServiceBase::UserForAddress(*m_transIdService, address, name) != 0) name.clear();
    if (!name.empty()) {
      user.setPath(name);
      return false;
    }
  }
  // Where no manual logon is wanted the user stays as it is, possibly without a name, and the
  // lookup goes on with the address.
  if (!m_selectiveAuth.CheckManualAuth(type, user)) return false;
  unsigned int additionalTime =
      commonData.m_method == POST ? static_cast<unsigned>(KxQRMSvrIniParameters::getManualAuthPostTimeout()) : 0u;
  if (isHttps) {
    // The larger allowance counts, not the sum. A POST over HTTPS with timeouts of 30 and 60 gets
    // 60.
    additionalTime = std::max(additionalTime, static_cast<unsigned>(KxQRMSvrIniParameters::getManualAuthHttpsTimeout()));
  }
  KxWString name;
  if (KxUserMap::Itself().Get(address, name, additionalTime)) {
    user.setPath(name);
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "User map entry found for " << address.ToString() << " user: \"" << makeString(user.getPath()) << "\"");
    return false;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Performing manual auth for " << address.ToString() << " user \"" << makeString(user.getPath()) << "\"");
  // Just the flag and the code are set here. HttpLookup builds the redirect to the logon once the
  // categories are known.
  commonData.m_disp.m_blockRequest = true;
  commonData.m_disp.m_loggingDisposition = KxDisposition::AUTHENTICATION_REQUIRED_BLOCKED;
  return true;
}
