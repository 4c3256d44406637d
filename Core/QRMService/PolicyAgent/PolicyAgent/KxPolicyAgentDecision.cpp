// The cloud-application lookup and the policy decision of a request.
#include <sstream>

#include "CASBAgent.h"
#include "CloudAppCacheEntry.h"
#include "CloudAppPolicy.h"
#include "KxExtendedCloudApplicationLog.h"
#include "KxPolicy.h"
#include "KxPolicyAgent.h"
#include "KxPolicyExceptionManager.h"
#include "KxReferNoUrlPolicyExceptionManager.h"
#include "KxUTF8String.h"
#include "KxUrlMasking.h"

namespace {

bool KxDecisionMatched(const KxDisposition& disp) { return disp.m_cloudAppId > 0; }

void KxDecisionResultBlock(std::ostream& line, const char* label, const std::string& url, const std::string& ip,
                           const KxDisposition& disp, bool withSanctioned) {
  line << label << KxMaskUrlPassword(url) << "\n"
       << "-IP: " << ip << "\n"
       << "-ID: " << disp.m_cloudAppId << " (0 = No match)\n"
       << "-Name: " << disp.m_cloudAppName << "\n"
       << "-Risk Level: " << disp.m_cloudAppRiskLevel << "\n"
       << "-Type Id: " << disp.m_cloudAppTypeId << "\n"
       << "-Type Name: " << disp.m_cloudAppTypeName << "\n";
  if (withSanctioned) line << "-Sanctioned App match: " << (disp.m_cloudAppIsSanctionedApp ? "true" : "false") << "\n";
}

}  // namespace

bool KxPolicyAgent::SanctionedAppsEnabled() { return getData().GetSanctionedAppsForwardingEnabled(); }

bool KxPolicyAgent::ShouldDoCasbLookup(const KxUrl& url, const CloudAppCacheEntry& cloudAppCacheEntry) {
  CASBAgent* casb = CASBAgent::itself();
  const bool conditional = casb && casb->ConditionalLookupEnabled();
  if (conditional) {
    const CloudAppPolicyRef_t& policy = cloudAppCacheEntry.GetPolicy();
    const bool hasRule = policy && policy->HasDispositions();
    const std::string name = policy ? makeString(policy->GetName()) : std::string();
    if (SanctionedAppsEnabled()) {
      if (!hasRule && !getData().GetSanctionedAppsSelected()) {
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "CASB Conditional lookup is on and CASB filter:" << name << " is empty and no Sanctioned Apps selected");
        return false;
      }
    } else if (!hasRule) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "CASB Conditional lookup is on and CASB filter:" << name << " is empty");
      return false;
    }
  }
  if (casb && casb->IgnorePrivateIPAddressEnabled()) {
    KxInetAddress address;
    url.getIpAddress(address);
    if (address.IsPrivate()) {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
               "CASB Ignore private IP is on, IP address:" << address.ToString()
                                                           << " in URL:" << KxMaskUrlPassword(url.getUnescapedUrl()));
      return false;
    }
  }
  if (!m_data || m_data->HasCloudApplicationSets() || m_data->GetSanctionedAppsSelected()) return true;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No CASB filter loaded from Policy DB");
  return false;
}

void KxPolicyAgent::HandleCasbAppLookup(const KxUrl& url, const KxUrl& embeddedUrl,
                                        const CloudAppCacheEntry& cloudAppCacheEntry, KxDisposition& disp,
                                        KxDisposition& embeddedDisp, HttpLookupCloudAppCommonFlags& flags) {
  CASBAgent* casb = CASBAgent::itself();
  if (disp.m_cloudAppId != KxExtendedCloudApplicationLog::s_cloudAppNotChecked || !casb ||
      !ShouldDoCasbLookup(url, cloudAppCacheEntry)) {
    disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
    embeddedDisp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppSkipped;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "CASB lookup was skipped!");
    return;
  }
  std::string ip;
  GetDestIpFromUrl(url, ip);
  const std::string& text = url.getUnescapedUrl();
  if (embeddedUrl.getEscapedUrl().empty()) {
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Doing regular CASB lookup, URL:" << KxMaskUrlPassword(text) << ", IP:" << ip);
    const int result = casb->Lookup(text, ip, disp, SanctionedAppsEnabled());
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, [&] {
      std::ostringstream line;
      line << "\n--CASB Full URL LOOKUP RESULT-- (" << result << ")\n";
      KxDecisionResultBlock(line, "-Full URL: ", text, ip, disp, true);
      return line.str();
    }());
    if (result == 0 && KxDecisionMatched(disp)) flags.m_cloudAppLookupOneMatched = true;
    return;
  }
  std::string embeddedIp;
  GetDestIpFromUrl(embeddedUrl, embeddedIp);
  const std::string& embeddedText = embeddedUrl.getUnescapedUrl();
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Doing embedded URL CASB lookup, URL:" << KxMaskUrlPassword(text) << ", IP:" << ip << ", embedded URL:"
                                                 << KxMaskUrlPassword(embeddedText) << ", IP:" << embeddedIp);
  const int result =
      casb->LookupWithEmbeddedUrl(text, ip, disp, embeddedText, embeddedIp, embeddedDisp, SanctionedAppsEnabled());
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, [&] {
    std::ostringstream line;
    line << "\n--CASB URLs LOOKUP RESULT-- (" << result << ")\n";
    KxDecisionResultBlock(line, "-Full URL: ", text, ip, disp, true);
    line << "\n";
    KxDecisionResultBlock(line, "-Embedded URL: ", embeddedText, embeddedIp, embeddedDisp, false);
    return line.str();
  }());
  if (result == 0) {
    SetSanctionedAppMatchOnlyFlag(disp, flags.m_cloudAppSanctionedAppMatchedOnly);
    CheckEmbeddedUrlCloudPolicyLookupFlag(disp, embeddedDisp, flags.m_cloudAppLookupOneMatched,
                                          flags.m_cloudAppLookupBothMatched);
  }
}

void KxPolicyAgent::CheckEmbeddedUrlCloudPolicyLookupFlag(KxDisposition& disp, const KxDisposition& embeddedDisp,
                                                          bool& oneMatched, bool& bothMatched) {
  const bool full = KxDecisionMatched(disp);
  const bool embedded = KxDecisionMatched(embeddedDisp);
  if (full && embedded) {
    bothMatched = true;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Both full URL and embedded URL matched to cloud apps");
  } else if (full) {
    oneMatched = true;
    bothMatched = false;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Only full URL matched to a cloud app");
  } else if (embedded) {
    oneMatched = true;
    bothMatched = false;
    disp = embeddedDisp;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Only embedded URL matched to a cloud app");
  } else {
    oneMatched = false;
    bothMatched = false;
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "No match on both full URL and embedded URL");
  }
}

KxPolicyDefs::KxBlockingMode KxPolicyAgent::GetCloudPolicyDispWhenBothMatched(
    KxDisposition& disp, const KxPolicyDefs::KxBlockingMode& mode, const KxDisposition& embeddedDisp,
    const KxPolicyDefs::KxBlockingMode& embeddedMode) {
  using namespace KxPolicyDefs;
  const char* line = nullptr;
  KxBlockingMode result = mode;
  bool copy = false;
  if (mode == CLOUDAPP_PERMIT) {
    if (embeddedMode == CLOUDAPP_PERMIT) {
      line = "Full URL and embedded URL both permitted, will return permit and cloud app for full URL";
    } else if (embeddedMode == CLOUDAPP_BLOCK) {
      result = CLOUDAPP_BLOCK;
      copy = true;
      line = "Full URL permitted, embedded URL blocked, will return block and cloud app for embedded URL";
    } else {
      line = "Full URL permitted, embedded URL not matched, will return permit and cloud app for full URL";
    }
  } else if (mode == CLOUDAPP_BLOCK) {
    if (embeddedMode == CLOUDAPP_PERMIT) {
      line = "Full URL blocked, embedded URL permitted, will return block and cloud app for full URL";
    } else if (embeddedMode == CLOUDAPP_BLOCK) {
      line = "Full URL and embedded URL both blocked, will return block and cloud app for full URL";
    } else {
      line = "Full URL blocked, embedded URL not matched, will return block and cloud app for full URL";
    }
  } else if (mode == CLOUDAPP_NO_POLICY_MATCH) {
    if (embeddedMode == CLOUDAPP_PERMIT) {
      result = CLOUDAPP_PERMIT;
      copy = true;
      line = "Full URL not matched, embedded URL permitted, will return permit and cloud app for embedded URL";
    } else if (embeddedMode == CLOUDAPP_BLOCK) {
      result = CLOUDAPP_BLOCK;
      copy = true;
      line = "Full URL not matched, embedded URL blcoked, will return block and cloud app for embedded URL";
    } else {
      line = "Full URL and embedded URL both not matched, do nothing";
    }
  } else {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Unexpected full URL disposition, do nothing");
    return mode;
  }
  if (copy) disp = embeddedDisp;
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, line);
  return result;
}

void KxPolicyAgent::SetSanctionedAppMatchOnlyFlag(const KxDisposition& disp, bool& flag) {
  flag = disp.m_cloudAppIsSanctionedApp && disp.m_cloudAppId == 0;
}

void KxPolicyAgent::SetSanctionedAppDisp(KxDisposition& cloudAppDisp, const KxDisposition& disp,
                                         bool exceptionMatched, const HttpLookupCloudAppCommonFlags& flags) {
  if (SanctionedAppsEnabled() && cloudAppDisp.m_cloudAppIsSanctionedApp) {
    if (exceptionMatched) {
      if (disp.m_loggingDisposition == KxDisposition::REFERRER_OVERRIDER_NOT_BLOCKED ||
          disp.m_loggingDisposition == KxDisposition::PERMITTED_BY_POLICY_EXCEPTION) {
        cloudAppDisp.m_loggingDisposition = KxDisposition::SANCTIONED_APPLICATION_FORWARD;
      }
    } else if (cloudAppDisp.m_loggingDisposition != KxDisposition::CLOUD_APPLICATION_BLOCKED) {
      cloudAppDisp.m_loggingDisposition = KxDisposition::SANCTIONED_APPLICATION_FORWARD;
    }
  }
  if (flags.m_cloudAppSanctionedAppMatchedOnly) {
    cloudAppDisp.m_cloudAppId = 0;
    cloudAppDisp.m_cloudAppName.clear();
    cloudAppDisp.m_cloudAppRiskLevel = 0;
    cloudAppDisp.m_cloudAppTypeName.clear();
    DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
             "Sanctioned App matched but no Cloud App information, removing Cloud App data");
  }
}

void KxPolicyAgent::HandlePolicyLookup(const KxPolicyCacheEntry& categoryCacheEntry,
                                       const CloudAppCacheEntry& cloudAppCacheEntry, HttpLookupCommonData& commonData,
                                       KX_ROLE_ID roleId, const KxUrl& embeddedUrl, const KxUrl& referrer,
                                       const std::vector<cKXCategory>& categories,
                                       HttpLookupCategoryCommonFlags& categoryFlags,
                                       HttpLookupCloudAppCommonFlags& cloudAppFlags, KxDisposition& cloudAppDisp,
                                       KxDisposition& embeddedDisp, KxDALTConnection* connection) {
  Mark(connection, &KxDALTConnection::lookupPolicy);
  KxDisposition& disp = commonData.m_disp;
  if (m_policyExceptionManager &&
      m_policyExceptionManager->Lookup(commonData.m_user, commonData.m_sourceAddress, roleId, commonData.m_url,
                                       embeddedUrl, referrer, categoryFlags.m_foundSecurityCats,
                                       categoryFlags.m_isSecurityOverride, disp)) {
    SetSanctionedAppDisp(cloudAppDisp, disp, true, cloudAppFlags);
    return;
  }
  const bool referMatched =
      m_pReferNoUrlPolicyExceptionManager &&
      m_pReferNoUrlPolicyExceptionManager->Lookup(commonData.m_user, commonData.m_sourceAddress, roleId, referrer,
                                                  categoryFlags.m_foundSecurityCats,
                                                  categoryFlags.m_isSecurityOverride, disp);
  if (!referMatched) {
    bool httpNameWanted = true;
    if (cloudAppFlags.m_cloudAppLookupOneMatched || cloudAppFlags.m_cloudAppLookupBothMatched) {
      const CloudAppPolicyRef_t& cloudPolicy = cloudAppCacheEntry.GetPolicy();
      cloudPolicy->Lookup(cloudAppDisp);
      KxPolicyDefs::KxBlockingMode mode = cloudAppDisp.m_blockResponse.BlockingMode();
      if (cloudAppFlags.m_cloudAppLookupBothMatched) {
        cloudPolicy->Lookup(embeddedDisp);
        const KxPolicyDefs::KxBlockingMode embeddedMode = embeddedDisp.m_blockResponse.BlockingMode();
        mode = GetCloudPolicyDispWhenBothMatched(cloudAppDisp, mode, embeddedDisp, embeddedMode);
      }
      if (mode == KxPolicyDefs::CLOUDAPP_BLOCK || mode == KxPolicyDefs::CLOUDAPP_PERMIT) {
        cloudAppFlags.m_cloudAppPolicyMatched = true;
        cloudAppDisp.m_loggingDisposition = mode == KxPolicyDefs::CLOUDAPP_BLOCK
                                                ? KxDisposition::CLOUD_APPLICATION_BLOCKED
                                                : KxDisposition::CLOUD_APPLICATION_PERMITTED;
        cloudAppDisp.m_policyDetail = makeString(cloudPolicy->GetName());
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "Cloud App filtering matched, url: "
                     << KxMaskUrlPassword(commonData.m_url.getUnescapedUrl()) << ", ID: " << cloudAppDisp.m_cloudAppId
                     << ", Name: " << cloudAppDisp.m_cloudAppName << ", Risk Level: " << cloudAppDisp.m_cloudAppRiskLevel
                     << ", Type Id: " << cloudAppDisp.m_cloudAppTypeId << ", Type Name: "
                     << cloudAppDisp.m_cloudAppTypeName << ", blocking result: " << static_cast<int>(mode));
        httpNameWanted = false;
      } else {
        DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
                 "Cloud App matched but no Cloud App policy match (blocking mode = " << static_cast<int>(mode) << ")");
      }
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "Cloud App not matched");
    }
    const KxPolicyCacheEntry::policyRef_t& policy = categoryCacheEntry.GetPolicy();
    policy->Lookup(categories, commonData.m_url, disp);
    if (httpNameWanted) kstr::AssignUTF8(policy->GetName(), disp.m_policyDetail);
  }
  DIAG_LOG(m_logger, kstr::diag::LV_DEBUG,
           "Policy Exception matched: false, no URL Policy Exception matched: " << (referMatched ? "true" : "false"));
  SetSanctionedAppDisp(cloudAppDisp, disp, referMatched, cloudAppFlags);
}

bool KxPolicyAgent::areCategoriesBlocked(const KxUser& user, const KxInetAddress& address,
                                         std::vector<cKXCategory>& categories) {
  const KxPolicyCacheEntry entry = m_cache->GetPolicy(user, address, nullptr);
  KxDisposition disp;
  const KxUrl url;
  entry.GetPolicy()->Lookup(categories, url, disp);
  return disp.m_blockRequest;
}
