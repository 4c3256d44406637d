/*
 * Holds the verdict on one request as three parts that are stored separately: the block flag, the
 * logging code and the block response. The setters only store, so nothing keeps the three in step;
 * a stage that changes one has to set the others itself. The derived questions read them together:
 * the user options come from the response unless the code rules them out, and true-file-type
 * support comes from the code and the flag. Ask those questions only after the parts they read
 * have been set. Both resets go through one assignment from a fresh object, so a new member needs
 * only an initializer to be covered by them.
 */
#ifndef KXDISPOSITION_H
#define KXDISPOSITION_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxBlockResponse.h"
#include "KxDALTUrlAttributes.h"
#include "KxExtendedCloudApplicationLog.h"
#include "cKXCategory.h"

// The outcome of one filtering decision, filled in turn by the decision
// stages. A plain value: copies share nothing. A new disposition blocks
// nothing, carries FILTERED_AND_PASSED and a PERMIT response, and asks for
// cloud applications to be evaluated. The members stay public because the
// service frame reads and writes them directly; the accessors are the same.
struct KxDisposition {
  // Logging disposition codes; they travel in logs and replies, so the
  // values never change.
  enum eDisposition : std::uint32_t {
    // The numbers have gaps (1032 is followed by 1035, 1041 by 1043), so a code cannot be found by
    // counting positions. Give a new enumerator an explicit value too.
    FILTERED_AND_PASSED = 1024,
    CATEGORY_BLOCKED = 1025,
    CATEGORY_NOT_BLOCKED = 1026,
    CATEGORY_BLOCKED_CUSTOM_DENY = 1027,
    CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT = 1028,
    ALWAYS_BLOCKED = 1029,
    NEVER_BLOCKED = 1030,
    PERMIT_LIST_ONLY = 1031,
    KEYWORD_BLOCKED = 1032,
    PASSWORD_OVERRIDE_PAGE_RETURNED = 1035,
    PASSWORD_OVERRIDER_NOT_BLOCKED_REDIRECTED = 1036,
    PASSWORD_OVERRIDER_NOT_BLOCKED = 1037,
    BLOCK_PAGE_RETURNED = 1038,
    SAVE_BUTTON_PUSHED = 1039,
    CONTINUE_USER_NOT_BLOCKED = 1040,
    AUTHENTICATION_REQUIRED_BLOCKED = 1041,
    QUOTA_USER_NOT_BLOCKED = 1043,
    KEYWORD_NOT_BLOCKED = 1044,
    NETWORK_BANDWIDTH_BLOCKED = 1045,
    PROTOCOL_BANDWIDTH_BLOCKED = 1046,
    FILE_TYPE_BLOCKED = 1047,
    FILE_TYPE_NOT_BLOCKED = 1048,
    PROTO_BLOCKED = 1049,
    PROTO_NOT_BLOCKED = 1050,
    PROTO_NO_RULE = 1051,
    PERMITTED_BY_YES_LIST = 1052,
    SAFE_SEARCH_REDIRECT = 1053,
    CONTINUE_USER_BLOCKED = 1054,
    QUOTA_USER_BLOCKED = 1055,
    SECURITY_OVERRIDE_BLOCKED = 1057,
    HOSTED_AV_BLOCKED_INBOUND = 1058,
    HOSTED_AV_BLOCKED_OUTBOUND = 1059,
    PERMITTED_BY_POLICY_EXCEPTION = 1060,
    BLOCKED_BY_POLICY_EXCEPTION = 1061,
    PERMITTED_BY_TUNNELED_PROTOCOL_QUOTA = 1062,
    PERMITTED_BY_TUNNELED_PROTOCOL_CONTINUE = 1063,
    DLP_BLOCK = 1064,
    REFERRER_OVERRIDER_NOT_BLOCKED = 1065,
    FILE_BLOCKED_MAX_SIZE = 1066,
    CLOUD_APPLICATION_PERMITTED = 1067,
    CLOUD_APPLICATION_BLOCKED = 1068,
    SANCTIONED_APPLICATION_FORWARD = 1069,
    // From here to 1313 each code is a plain code plus 256: 1025 + 256 = 1281, 1055 + 256 = 1311.
    // Not every plain code has such a partner; 1032 + 256 = 1288 is not listed, so a sum may match
    // no enumerator.
    CATEGORY_BLOCKED_REAL_TIME = 1281,
    CATEGORY_NOT_BLOCKED_REAL_TIME = 1282,
    PASSWORD_OVERRIDER_NOT_BLOCKED_REAL_TIME = 1293,
    CONTINUE_USER_NOT_BLOCKED_REAL_TIME = 1296,
    QUOTA_USER_NOT_BLOCKED_REAL_TIME = 1299,
    NETWORK_BANDWIDTH_BLOCKED_REAL_TIME = 1301,
    PROTOCOL_BANDWIDTH_BLOCKED_REAL_TIME = 1302,
    FILE_TYPE_BLOCKED_REAL_TIME = 1303,
    FILE_TYPE_NOT_BLOCKED_REAL_TIME = 1304,
    CONTINUE_USER_BLOCKED_REAL_TIME = 1310,
    QUOTA_USER_BLOCKED_REAL_TIME = 1311,
    SECURITY_OVERRIDE_BLOCKED_REAL_TIME = 1313,
    // The codes from here on have no plain partner: 1537 - 256 gives 1281, which is itself a
    // real-time code. Subtracting the conversion value therefore does not lead back to a plain
    // code.
    LINK_ANALYSIS_NOT_BLOCKED_REAL_TIME = 1537,
    WEB20_NOT_BLOCKED_REAL_TIME = 1538,
    WEB20_PLUS_LINK_ANALYSIS_NOT_BLOCKED_REAL_TIME = 1539,
    LINK_ANALYSIS_BLOCKED_REAL_TIME = 1553,
    WEB20_BLOCKED_REAL_TIME = 1554,
    WEB20_PLUS_LINK_ANALYSIS_BLOCKED_REAL_TIME = 1555,
    ZIPBOMB_PERMITTED_REAL_TIME = 1556,
    ZIPBOMB_BLOCKED_REAL_TIME = 1557,
  };
  typedef std::vector<std::uint16_t> TftList_t;

  // Added to a code to give its real-time variant.
  static constexpr std::uint16_t s_DISPOSITION_TO_REALTIME_DISPOSITION_CONVERSION_VALUE = 256;

  // Declaring the copy operations and the destructor leaves the type without move operations.
  // Assigning from a temporary, as Reset does, therefore copies the strings and the list.
  KxDisposition() = default;
  KxDisposition(const KxDisposition&) = default;
  KxDisposition& operator=(const KxDisposition&) = default;
  // Virtual, so a derived object may be deleted through a pointer to this type.
  virtual ~KxDisposition() = default;

  // Every member back to its value after construction.
  void Reset() { *this = KxDisposition(); }
  // Reset, keeping only the cloud application id.
  void ResetButKeepCloudAppId() {
    // Saved first because Reset overwrites it with the "not checked" value. The application's
    // name, risk level, type and sanctioned flag are not kept: id 42 with name "app" becomes id 42
    // with an empty name.
    const std::int32_t id = m_cloudAppId;
    Reset();
    m_cloudAppId = id;
  }

  void SetBlockCategory(const cKXCategory& category) { m_blockCategory = category; }
  // Getters that return a reference give the member itself, not a snapshot. A later setter or a
  // reset changes what the caller sees through it, and it must not outlive the disposition.
  const cKXCategory& GetBlockCategory() const { return m_blockCategory; }
  bool GetBlockRequest() const { return m_blockRequest; }
  void SetBlockRequest(bool on) { m_blockRequest = on; }
  const KxBlockResponse& GetBlockResponse() const { return m_blockResponse; }
  void SetBlockResponse(const KxBlockResponse& response) { m_blockResponse = response; }
  // The stored number may come from another table, so the result can match no enumerator. The cast
  // is still well defined because the enum has a fixed 32-bit underlying type, but a switch over
  // the result needs a default branch.
  eDisposition GetLoggingDisposition() const { return static_cast<eDisposition>(m_loggingDisposition); }
  void SetLoggingDisposition(eDisposition code) { m_loggingDisposition = code; }
  const std::string& GetResponseData() const { return m_responseData; }
  void SetResponseData(const std::string& data) { m_responseData = data; }
  std::int16_t GetFileType() const { return m_fileType; }
  void SetFileType(std::int16_t id) { m_fileType = id; }
  const std::string& GetKeyword() const { return m_keyword; }
  void SetKeyword(const std::string& keyword) { m_keyword = keyword; }
  std::int32_t GetNetworkBandwidth() const { return m_networkBandwidth; }
  void SetNetworkBandwidth(std::int32_t usage) { m_networkBandwidth = usage; }
  std::int32_t GetProtocolBandwidth() const { return m_protocolBandwidth; }
  void SetProtocolBandwidth(std::int32_t usage) { m_protocolBandwidth = usage; }
  bool GetIsSecurityRisk() const { return m_isSecurityRisk; }
  void SetIsSecurityRisk(bool on) { m_isSecurityRisk = on; }
  const TftList_t& GetTFTCodes() const { return m_tftCodes; }
  void SetTFTCodes(const TftList_t& codes) { m_tftCodes = codes; }
  std::uint16_t GetBlockedByTFTCode() const { return m_blockedByTFTCode; }
  void SetBlockedByTFTCode(std::uint16_t code) { m_blockedByTFTCode = code; }
  const std::string& GetPolicyDetail() const { return m_policyDetail; }
  void SetPolicyDetail(const std::string& detail) { m_policyDetail = detail; }
  std::int32_t GetCloudAppId() const { return m_cloudAppId; }
  void SetCloudAppId(std::int32_t id) { m_cloudAppId = id; }
  const std::string& GetCloudAppName() const { return m_cloudAppName; }
  void SetCloudAppName(const std::string& name) { m_cloudAppName = name; }
  std::int16_t GetCloudAppRiskLevel() const { return m_cloudAppRiskLevel; }
  void SetCloudAppRiskLevel(std::int16_t level) { m_cloudAppRiskLevel = level; }
  std::int16_t GetCloudAppTypeId() const { return m_cloudAppTypeId; }
  void SetCloudAppTypeId(std::int16_t id) { m_cloudAppTypeId = id; }
  const std::string& GetCloudAppTypeName() const { return m_cloudAppTypeName; }
  void SetCloudAppTypeName(const std::string& name) { m_cloudAppTypeName = name; }
  bool GetCloudAppIsSanctionedApp() const { return m_cloudAppIsSanctionedApp; }
  void SetCloudAppIsSanctionedApp(bool on) { m_cloudAppIsSanctionedApp = on; }

  // This flag and the true-file-type flag live inside m_urlAttributes and have no members of their
  // own. Replacing m_urlAttributes as a whole replaces both flags with it.
  bool GetRecommendRealTimeContentScan() const { return m_urlAttributes.getRecommendRealTimeContentScanning(); }
  void SetRecommendRealTimeContentScan(bool on) { m_urlAttributes.setRecommendRealTimeContentScanning(on); }
  bool GetTrueFileTypeScanning() const { return m_urlAttributes.getTrueFileTypeScanning(); }
  void SetTrueFileTypeScanning(bool on) { m_urlAttributes.setTrueFileTypeScanning(on); }

  // The user options of a block; none for a file-type, bandwidth or
  // cloud-application block.
  bool GetContinueEnabled() const { return !OptionsExcluded() && m_blockResponse.ContinueEnabled(); }
  // The block flag plays no part here: only the code and the response count. A QUOTA response
  // gives true with QUOTA_USER_BLOCKED (1055) but false with FILE_TYPE_BLOCKED (1047).
  bool GetQuotaEnabled() const { return !OptionsExcluded() && m_blockResponse.QuotaEnabled(); }
  bool GetPostponeEnabled() const { return !OptionsExcluded() && m_blockResponse.PostponeEnabled(); }
  // Answers from the code alone; m_keyword is not looked at, so an empty keyword does not turn the
  // answer to false.
  bool GetBlockedByKeyword() const { return m_loggingDisposition == KEYWORD_BLOCKED; }
  // Whether true-file-type scanning applies to this outcome.
  bool DispositionSupportsTFT() const;

  KxBlockResponse m_blockResponse = KxBlockResponse::Neutral();
  // Not derived from the code or the response. It has to be set along with them, since
  // DispositionSupportsTFT trusts it as it stands.
  bool m_blockRequest = false;
  // An eDisposition; held as its number because the service frame stores
  // codes of other tables (protocol results) here too.
  std::uint32_t m_loggingDisposition = FILTERED_AND_PASSED;
  cKXCategory m_blockCategory;
  std::int16_t m_fileType = 0;
  std::int32_t m_networkBandwidth = 0;
  std::int32_t m_protocolBandwidth = 0;
  std::string m_keyword;  // UTF-8
  bool m_isSecurityRisk = false;
  std::string m_policyDetail;  // UTF-8
  // Starts as "not checked" instead of 0, so an id of 0 is not mistaken for that state.
  std::int32_t m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotChecked;
  std::string m_cloudAppName;  // UTF-8
  std::int16_t m_cloudAppRiskLevel = 0;
  std::int16_t m_cloudAppTypeId = 0;
  std::string m_cloudAppTypeName;  // UTF-8
  bool m_cloudAppIsSanctionedApp = false;
  KxDALTUrlAttributes m_urlAttributes;
  std::string m_responseData;  // UTF-8: the redirection to the block page
  TftList_t m_tftCodes;
  // Nothing ties this to m_tftCodes: setting either one leaves the other as it was.
  std::uint16_t m_blockedByTFTCode = 0;

 private:
  // The response may still carry a CONTINUE or QUOTA mode when one of these four reasons decided
  // the block. Testing the code first keeps that leftover mode from offering the user an option.
  bool OptionsExcluded() const {
    return m_loggingDisposition == FILE_TYPE_BLOCKED || m_loggingDisposition == NETWORK_BANDWIDTH_BLOCKED ||
           m_loggingDisposition == PROTOCOL_BANDWIDTH_BLOCKED || m_loggingDisposition == CLOUD_APPLICATION_BLOCKED;
  }
};

// Pairs the code with the block flag, so a code that contradicts the flag gives false.
// CATEGORY_NOT_BLOCKED with the flag off gives true; the same code with the flag on gives false.
inline bool KxDisposition::DispositionSupportsTFT() const {
  switch (m_loggingDisposition) {
    case CATEGORY_BLOCKED_CUSTOM_DENY:
    case CONTINUE_USER_BLOCKED:
    case QUOTA_USER_BLOCKED:
      // These codes name a block, so they count only while the flag confirms it.
      return m_blockRequest;
    case FILTERED_AND_PASSED:
    case CATEGORY_NOT_BLOCKED:
    case CATEGORY_NOT_BLOCKED_CUSTOM_PERMIT:
    case KEYWORD_NOT_BLOCKED:
    case FILE_TYPE_NOT_BLOCKED:
      // These codes name a pass, so the test is the other way round. A new disposition lands here
      // and gives true: FILTERED_AND_PASSED with the flag off.
      return !m_blockRequest;
    // Takes the remaining codes, real-time variants and numbers of other tables included. A new
    // code therefore gets no support until it is added to one of the groups above.
    default:
      return false;
  }
}

#endif
