/*
 * Answers the filtering lookups and writes the log records for them. A request's URL is parsed and
 * given an IP address, the policy, category or cloud application agent decides, and the decision
 * is copied into the result structure. The variants that also log run the plain lookup first and
 * build their record from its result. The agents are singletons fetched on each call, so the
 * service must have been started; otherwise the call ends in an InvalidState exception.
 */
#include <vector>

#include "BasicException.h"

#include "CASBAgent.h"
#include "Clock.h"
#include "KxCategoryAgent.h"
#include "KxDnsCache.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxProtocolResult.h"
#include "KxQRMService.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRoleAgent.h"
#include "KxUTF8String.h"
#include "KxUrl.h"
#include "KxUser.h"
#include "KxUserMap.h"
#include "cKXCategory.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;

namespace {

// Turns a missing agent into an exception that names it, so callers can use the reference without
// a null check. Fetch it anew for each request and don't store it, because closing the service
// deletes the agents.
template <class Agent>
Agent& Require(Agent* agent, const char* name) {
  if (agent == nullptr) throw kstr::InvalidState(name, "The filtering service has not been started");
  return *agent;
}

KxPolicyAgent& Policy() { return Require(KxPolicyAgent::itself(), "KxPolicyAgent"); }
KxLogAgent& Log() { return Require(KxLogAgent::itself(), "KxLogAgent"); }
KxCategoryAgent& Categories() { return Require(KxCategoryAgent::itself(), "KxCategoryAgent"); }

// The override map's user for the address, else the user map's (UTF-8).
std::string LoggedUser(const KxInetAddress& source) {
  // A user named in the request plays no part here. If neither map knows the address the name
  // stays empty and the record is logged without one.
  KxWString user = KxOverrideUserMap::Itself()[source];
  if (user.empty()) user = KxUserMap::Itself()[source];
  return makeString(user);
}

// Takes the fields one by one because the plain and the dynamic lookup have different result
// types. The logging disposition is narrowed to 16 bits.
void FillHttpResult(const KxDisposition& disp, uint16_t& lookupCode, uint16_t& disposition, KxWString& keyword,
                    KxWString& blockMessage, KxWString& detail) {
  lookupCode = disp.m_blockRequest ? 1 : 0;
  disposition = static_cast<uint16_t>(disp.m_loggingDisposition);
  keyword = makeWideString(disp.m_keyword);
  blockMessage = makeWideString(disp.m_responseData);
  detail = makeWideString(disp.m_policyDetail);
}

}  // namespace

void KxQRMService::CheckDnsAndUpdateIp(const KxInetAddress& ipAddress, KxUrl& url, bool v4Only) {
  try {
    const int mode = KxQRMSvrIniParameters::getDNSLookup();
    if (mode == 1 || (mode == 2 && ipAddress.IsAnyAddress())) {
      url.setIpAddress(KxDnsCache::Itself().GetOneIP(url.getHostname(), v4Only));
    } else {
      url.setIpAddress(ipAddress);
    }
  } catch (const std::exception&) {
    DIAG_LOG(m_logger, LV_WARN, "CheckDnsAndUpdateIp():: Failed to get an IP Address from DNS for the URL");
  }
}

KxErrorCode KxQRMService::HttpLookup(const KxFSHttpRequest& request, KxFSHttpResult& result) {
  KxUrl url(makeString(request.m_url));
  CheckDnsAndUpdateIp(KxInetAddress(request.m_destAddress, 0), url, true);
  KxUser user(request.m_user);
  const KxInetAddress source(request.m_sourceAddress, 0);
  KxDisposition disp;
  // Tells the policy agent to leave out the cloud application check.
  disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
  bool logProtocol = false;
  Policy().lookup(url, user, source, KxPolicyAgent::GET, disp, logProtocol, {}, {}, std::string(), nullptr);

  FillHttpResult(disp, result.m_lookupCode, result.m_disposition, result.m_keyword, result.m_blockMessage,
                 result.m_detail);
  result.m_category = disp.m_blockCategory.m_category;
  // Written on each call, so a value left in the caller's structure can't be taken for a cache
  // time.
  result.m_cacheCode = 0;
  result.m_cacheTime = 0;
  return 0;
}

KxErrorCode KxQRMService::HttpLookupAndLog(const KxFSHttpRequest& request, KxFSHttpResult& result) {
  // Fills the result that the record below is built from. If it throws, for instance because there
  // is no policy agent, nothing is logged.
  HttpLookup(request, result);
  KxFSHttpLogRequest log;
  log.m_time = static_cast<uint32_t>(kstr::Clock::Time());
  log.m_sourceAddress = request.m_sourceAddress;
  log.m_destAddress = request.m_destAddress;
  log.m_url = request.m_url;
  log.m_disposition = result.m_disposition;
  log.m_category = result.m_category;
  log.m_keyword = result.m_keyword;
  HttpLog(log);
  return 0;
}

KxErrorCode KxQRMService::HttpLog(const KxFSHttpLogRequest& request) {
  KxLogRequest log;
  log.setSrcServerAddress(OwnAddress());
  log.setTime(request.m_time);
  log.setDisposition(static_cast<KxLogRequest::DISPOSITION>(request.m_disposition));
  log.setSourceAddress(KxInetAddress(request.m_sourceAddress, 0));
  log.setUrl(makeString(request.m_url));
  // 0 stands for a destination that the caller didn't know.
  if (request.m_destAddress != 0) {
    log.setDestAddress(KxInetAddress(request.m_destAddress, 0));
  } else {
    // The host name, not the whole URL text; an unresolvable one leaves the
    // any-address and the record is still logged.
    try {
      log.setDestAddress(KxDnsCache::Itself().GetOneIP(KxUrl(log.getUrl()).getHostname(), true));
    } catch (const std::exception&) {
      DIAG_LOG(m_logger, LV_WARN, "HttpLog(): no address for the host of " << log.getUrl());
    }
  }
  log.setCategory(static_cast<uint16_t>(request.m_category));
  log.setBytesSent(request.m_bytesSent);
  log.setBytesReceived(request.m_bytesReceived);
  log.setDuration(request.m_duration);
  log.setKeyword(makeString(request.m_keyword));

  // The order decides who is logged: an override for the source address wins, then the name in the
  // request after the directory service has qualified it, and the user map only when the request
  // names nobody.
  KxWString user = KxOverrideUserMap::Itself()[log.getSourceAddress()];
  if (user.empty() && !request.m_user.empty()) {
    m_directoryServiceProxy->QualifyUser(request.m_user, user);
  } else if (user.empty()) {
    user = KxUserMap::Itself()[log.getSourceAddress()];
  }
  log.setUsername(makeString(user));
  Log().log(log);
  return 0;
}

KxErrorCode KxQRMService::PortLookup(const KxFSPortRequest& request, KxFSPortResult& result) {
  KxProtocolResult protocol;
  // Starts empty, since the request carries no user. The agent gets it by reference, but its final
  // value isn't returned to the caller.
  KxUser user{KxWString()};
  Policy().ProtocolLookup(request.m_protocolId, request.m_port, KxInetAddress(request.m_sourceAddress, 0),
                          KxInetAddress(request.m_destAddress, 0), user, nullptr, protocol);
  // Port results have their own codes: 7 for blocked and 6 for permitted.
  result.m_lookupCode = protocol.m_disp.m_blockRequest ? 7 : 6;
  result.m_disposition = static_cast<uint16_t>(protocol.m_disp.m_loggingDisposition);
  result.m_logRequest = protocol.m_logRequested ? 1 : 0;
  result.m_cacheTime = protocol.m_cacheTime;
  return 0;
}

// Logs blocked and permitted connections alike, with the disposition just returned to the caller,
// so the reply and the record agree. The time is that of this call.
KxErrorCode KxQRMService::PortLookupAndLog(const KxFSPortRequest& request, KxFSPortResult& result) {
  PortLookup(request, result);
  KxLogRequest log;
  log.setSrcServerAddress(OwnAddress());
  log.setTime(kstr::Clock::Time());
  log.setDisposition(static_cast<KxLogRequest::DISPOSITION>(result.m_disposition));
  log.setSourceAddress(KxInetAddress(request.m_sourceAddress, 0));
  log.setDestAddress(KxInetAddress(request.m_destAddress, 0));
  log.SetPort(request.m_port);
  log.setUsername(LoggedUser(log.getSourceAddress()));
  Log().log(log);
  return 0;
}

// Records a connection that the caller has already seen through, so the time, byte counts and
// duration come from the request and no policy lookup is made.
KxErrorCode KxQRMService::PortLog(const KxFSPortLogRequest& request) {
  KxLogRequest log;
  log.setSrcServerAddress(OwnAddress());
  log.setTime(request.m_time);
  log.setDisposition(static_cast<KxLogRequest::DISPOSITION>(request.m_disposition));
  log.setSourceAddress(KxInetAddress(request.m_sourceAddress, 0));
  log.setDestAddress(KxInetAddress(request.m_destAddress, 0));
  log.SetPort(request.m_port);
  log.SetProtocol(request.m_protocolName);
  log.setBytesSent(request.m_bytesSent);
  log.setBytesReceived(request.m_bytesReceived);
  log.setDuration(request.m_duration);
  log.setUsername(LoggedUser(log.getSourceAddress()));
  Log().log(log);
  return 0;
}

// The cloud application ID that the caller leaves in disp selects the branch, so it has to be set
// before the call. On return disp also holds the cloud application data for SetCloudAppData.
void KxQRMService::DoDynamicHttpLookup(const KxFSDynamicHttpV6Request& request, KxFSDynamicHttpV6Result& result,
                                       KxDisposition& disp) {
  KxUrl url(makeString(request.m_url));
  CheckDnsAndUpdateIp(request.m_destAddress, url, false);
  KxUser user(request.m_user);
  bool logProtocol = false;
  KxPolicyAgent& policy = Policy();
  if (disp.m_cloudAppId == KxExtendedCloudApplicationLog::s_cloudAppNotChecked) {
    // On REDO_WITH_NEW_USER the agent has already replaced user, so the same call is simply made
    // again. The second answer isn't examined, which limits a request to two lookups. For example,
    // dom/first is judged once, then dom/other, and the verdict for dom/other is returned.
    if (policy.lookup(url, user, request.m_sourceAddress, KxPolicyAgent::GET, disp, logProtocol, {}, {},
                      std::string(), nullptr) == KxPolicyAgent::REDO_WITH_NEW_USER) {
      policy.lookup(url, user, request.m_sourceAddress, KxPolicyAgent::GET, disp, logProtocol, {}, {},
                    std::string(), nullptr);
    }
  } else {
    disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
    if (policy.lookup(url, user, request.m_sourceAddress, KxPolicyAgent::GET, disp, logProtocol, {}, {},
                      std::string(), nullptr) == KxPolicyAgent::REDO_WITH_NEW_USER) {
      policy.lookup(url, user, request.m_sourceAddress, KxPolicyAgent::GET, disp, logProtocol, nullptr);
    }
  }
  FillHttpResult(disp, result.m_lookupCode, result.m_disposition, result.m_keyword, result.m_blockMessage,
                 result.m_detail);
  result.m_category = disp.m_blockCategory.m_category;
  // Taken after the lookups, so the caller learns about a changed user, and the role below is
  // worked out for that same user.
  result.m_user = user.getPath();
  result.m_roleId = Require(KxRoleAgent::itself(), "KxRoleAgent").lookup(request.m_sourceAddress, user);
}

KxErrorCode KxQRMService::DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& request,
                                              KxFSDynamicHttpV6Result& result) {
  KxDisposition disp;
  DoDynamicHttpLookup(request, result, disp);
  return 0;
}

KxErrorCode KxQRMService::DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& request,
                                              KxFSDynamicHttpV8Result& result) {
  KxDisposition disp;
  // Asks for the cloud application check. It must be set before the lookup, which reads it to
  // choose its branch.
  disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotChecked;
  DoDynamicHttpLookup(request, result.v6result, disp);
  SetCloudAppData(disp, result.cloudAppResult);
  return 0;
}

// Negative IDs, such as the -1 for not checked and the -2 for skipped, mean there is nothing to
// report. The result then keeps what the caller had in it, so callers should pass in a fresh
// structure.
void KxQRMService::SetCloudAppData(const KxDisposition& source, KxFSURLCLoudAppLookupResponse& result) {
  if (source.m_cloudAppId < 0) return;
  result.m_cloudAppId = source.m_cloudAppId;
  result.m_cloudAppName = makeWideString(source.m_cloudAppName);
  result.m_cloudAppRiskLevel = source.m_cloudAppRiskLevel;
  result.m_cloudAppTypeId = source.m_cloudAppTypeId;
  result.m_cloudAppTypeName = makeWideString(source.m_cloudAppTypeName);
  result.m_cloudAppIsSanctionedApp = source.m_cloudAppIsSanctionedApp;
}

KxErrorCode KxQRMService::URLCategoryLookup(const KxWString& url, const KxInetAddress& address,
                                            std::vector<unsigned int>& categories) {
  // Role 0 is passed on when the caller has none to give.
  return URLCategoryLookupWithRole(url, address, 0, categories);
}

KxErrorCode KxQRMService::URLCategoryLookupWithRole(const KxWString& request, const KxInetAddress& address,
                                                    const unsigned int& role, std::vector<unsigned int>& result) {
  DIAG_LOG(m_logger, LV_DEBUG, "URLCategoryLookupWithRole()");
  // Emptied first, so categories from an earlier call can't mix with the new ones.
  result.clear();
  KxUrl url(makeString(request));
  CheckDnsAndUpdateIp(address, url, false);
  std::vector<cKXCategory> found;
  KxUrl embedded;
  bool isSafeSearch = false, isRecommendRealTimeContentScan = false, isSecurityOverride = false;
  Categories().lookup(url, found, embedded, isSafeSearch, isRecommendRealTimeContentScan, isSecurityOverride, role,
                      nullptr);
  std::vector<unsigned int> customFiltered;
  for (const cKXCategory& category : found) {
    DIAG_LOG(m_logger, LV_DEBUG, "URLCategoryLookup(): found " << category.m_category);
    result.push_back(category.m_category);
    if (category.isCustomUrlFiltered()) customFiltered.push_back(category.m_category);
  }
  // Custom-filtered categories push out the others: 10, 200 and 11 with only 200 custom-filtered
  // gives 200 alone. If there are none, the full list is returned in the order found.
  if (!customFiltered.empty()) result = customFiltered;
  return 0;
}

KxErrorCode KxQRMService::URLCloudAppLookup(const KxWString& request, const KxInetAddress& address,
                                            KxFSURLCLoudAppLookupResponse& result,
                                            KxFSURLCLoudAppLookupResponse& embeddedResult) {
  KxUrl url(makeString(request));
  CheckDnsAndUpdateIp(address, url, false);
  std::vector<cKXCategory> found;
  KxUrl embedded;
  bool isSafeSearch = false, isRecommendRealTimeContentScan = false, isSecurityOverride = false;
  // Called for the embedded URL that it may find inside the requested one. The categories and
  // flags it fills aren't read afterwards.
  Categories().lookup(url, found, embedded, isSafeSearch, isRecommendRealTimeContentScan, isSecurityOverride, 0,
                      nullptr);
  KxDisposition disp, embeddedDisp;
  std::string ip, embeddedIp;
  KxPolicyAgent::GetDestIpFromUrl(url, ip);
  KxPolicyAgent::GetDestIpFromUrl(embedded, embeddedIp);
  // Both URLs are checked in one call, each with its own address and disposition, so an
  // application found for the embedded URL doesn't overwrite the one for the outer URL.
  Require(CASBAgent::itself(), "CASBAgent")
      .LookupWithEmbeddedUrl(url.getUnescapedUrl(), ip, disp, embedded.getUnescapedUrl(), embeddedIp, embeddedDisp,
                             Policy().SanctionedAppsEnabled());
  SetCloudAppData(disp, result);
  SetCloudAppData(embeddedDisp, embeddedResult);
  return 0;
}
