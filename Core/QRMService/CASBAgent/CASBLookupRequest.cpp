/*
 * Builds the JSON body of an application lookup, judges the reply and copies it into two
 * dispositions, one for the full URL and one for the embedded URL. ConstructRequest records
 * whether the sanctioned check was asked for, and both Verify and ConstructResult depend on that
 * flag. ConstructResult does not judge the reply and would mark a malformed 200 as not matched, so
 * Verify has to pass first.
 */
#include "CASBLookupRequest.h"

#include "KxDisposition.h"
#include "KxExtendedCloudApplicationLog.h"

namespace {

// An integral member past the signed 64-bit range wraps, as the narrowing
// after it does, instead of throwing.
std::int64_t Integer(const Json::Value& value) {
  // For example, 2^63 + 42 becomes a negative number whose low 32 bits are still 42.
  return value.isInt64() ? value.asInt64() : static_cast<std::int64_t>(value.asUInt64());
}

}  // namespace

const std::string CASBLookupRequest::LOOKUP_PATH = "/casbcatalog/thornvale/v1/getCloudAppJsonByAddresses";
const std::string CASBLookupRequest::URL_KEY = "url";
const std::string CASBLookupRequest::IP_KEY = "ip";
const std::string CASBLookupRequest::EMBEDDED_URL_KEY = "e_url";
const std::string CASBLookupRequest::EMBEDDED_IP_KEY = "e_ip";
const std::string CASBLookupRequest::APP_ID_KEY = "serviceId";
const std::string CASBLookupRequest::APP_NAME_KEY = "name";
const std::string CASBLookupRequest::APP_CATEGORY_KEY = "category";
const std::string CASBLookupRequest::APP_RISK_LEVEL_KEY = "appRiskNum";
const std::string CASBLookupRequest::SANCTIONED_APP_MATCH_KEY = "sanctionedAppMatch";

void CASBLookupRequest::ConstructRequest(const std::string& fullUrl, const std::string& fullIp,
                                         bool checkSanctionedAppMatch, const std::string& embeddedUrl,
                                         const std::string& embeddedIp) {
  Json::Value body(Json::objectValue);
  if (!fullUrl.empty()) body[URL_KEY] = fullUrl;
  if (!fullIp.empty()) body[IP_KEY] = fullIp;
  if (!embeddedUrl.empty()) body[EMBEDDED_URL_KEY] = embeddedUrl;
  if (!embeddedIp.empty()) body[EMBEDDED_IP_KEY] = embeddedIp;
  if (checkSanctionedAppMatch) {
    // A later call without the check does not clear the flag, so each request needs its own
    // object.
    m_checkedSanctionedAppMatch = true;
    body[SANCTIONED_APP_MATCH_KEY] = "1";
  }
  SetBody(body);
}

bool CASBLookupRequest::IsValidUnsanctionedAppResult(const Json::Value& result) {
  return result.isObject() && !result.empty() && Member(result, APP_ID_KEY).isIntegral() &&
         Member(result, APP_NAME_KEY).isString() && Member(result, APP_CATEGORY_KEY).isString() &&
         Member(result, APP_RISK_LEVEL_KEY).isIntegral();
}

bool CASBLookupRequest::SanctionedAppMatchIsTrue() const {
  return Text(Member(m_parsedResponse, SANCTIONED_APP_MATCH_KEY)) == TRUE_VALUE;
}

bool CASBLookupRequest::IsSanctionedAppMatchedWithoutCloudAppData() const {
  if (m_codeResponse != SUCCESS_CODE || !IsSuccessReply()) return false;
  const Json::Value& result = Member(m_parsedResponse, RESULT_KEY);
  // A null or {} result counts as empty, and the sanctioned match alone is then enough of an
  // answer.
  return result.empty() && SanctionedAppMatchIsTrue();
}

bool CASBLookupRequest::IsSanctionedAppMatchKeyConsistentInResponse() const {
  // The key has to be present exactly when it was asked for; one missing after a check, or one
  // sent unasked, fails.
  return m_parsedResponse.isObject() &&
         m_parsedResponse.isMember(SANCTIONED_APP_MATCH_KEY) == m_checkedSanctionedAppMatch;
}

int CASBLookupRequest::Verify() {
  // A 204 has no body to parse, so it is accepted before the JSON checks.
  if (m_codeResponse == NO_CONTENT_CODE) return CASB::CASB_NO_ERROR;
  if (!IsSuccessReply()) return CASB::MSG_INVALID_RESPONSE;
  // One usable part is enough; the full and the embedded result need not both be valid.
  const bool answered = IsValidUnsanctionedAppResult(Member(m_parsedResponse, RESULT_KEY)) ||
                        IsValidUnsanctionedAppResult(Member(m_parsedResponse, EMBEDDED_RESULT_KEY)) ||
                        IsSanctionedAppMatchedWithoutCloudAppData();
  if (!answered) return CASB::MSG_INVALID_RESPONSE;
  return IsSanctionedAppMatchKeyConsistentInResponse() ? CASB::CASB_NO_ERROR : CASB::MSG_INVALID_RESPONSE;
}

void CASBLookupRequest::SetDispFromResult(KxDisposition& disp, const Json::Value& result) {
  if (!IsValidUnsanctionedAppResult(result)) {
    // Only the id is written, so the name, category and risk level keep what the caller had in
    // them.
    disp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotMatched;
    return;
  }
  // The id keeps its low 32 bits and the risk level its low 16, so a risk number of 70000 is
  // stored as 4464.
  disp.m_cloudAppId = static_cast<std::int32_t>(Integer(result[APP_ID_KEY]));
  disp.m_cloudAppName = result[APP_NAME_KEY].asString();
  disp.m_cloudAppTypeName = result[APP_CATEGORY_KEY].asString();
  disp.m_cloudAppTypeId = -1;
  // Kept in 16 bits, as the log record carries it.
  disp.m_cloudAppRiskLevel =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(Integer(result[APP_RISK_LEVEL_KEY]) & 0xFFFF));
}

void CASBLookupRequest::ConstructResult(KxDisposition& fullDisp, KxDisposition& embeddedDisp) const {
  // Codes other than these two leave both dispositions as they were.
  if (m_codeResponse == SUCCESS_CODE) {
    SetDispFromResult(fullDisp, Member(m_parsedResponse, RESULT_KEY));
    SetDispFromResult(embeddedDisp, Member(m_parsedResponse, EMBEDDED_RESULT_KEY));
    if (m_checkedSanctionedAppMatch) fullDisp.m_cloudAppIsSanctionedApp = SanctionedAppMatchIsTrue();
  } else if (m_codeResponse == NO_CONTENT_CODE) {
    fullDisp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotMatched;
    embeddedDisp.m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotMatched;
  }
}
