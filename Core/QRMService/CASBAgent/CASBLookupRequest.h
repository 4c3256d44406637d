#ifndef CASBLOOKUPREQUEST_H
#define CASBLOOKUPREQUEST_H

#include <string>

#include "CASBRequest.h"

struct KxDisposition;

// Which cloud application a URL (and the URL embedded in it) belongs to, and
// whether it is one of the customer's sanctioned applications.
class CASBLookupRequest : public CASBRequest {
 public:
  static const std::string LOOKUP_PATH;
  static const std::string URL_KEY;
  static const std::string IP_KEY;
  static const std::string EMBEDDED_URL_KEY;
  static const std::string EMBEDDED_IP_KEY;
  static const std::string APP_ID_KEY;
  static const std::string APP_NAME_KEY;
  static const std::string APP_CATEGORY_KEY;
  static const std::string APP_RISK_LEVEL_KEY;
  static const std::string SANCTIONED_APP_MATCH_KEY;

  CASBLookupRequest() : CASBRequest(LOOKUP_PATH) {}

  // Each member only when its value is not empty.
  void ConstructRequest(const std::string& fullUrl, const std::string& fullIp, bool checkSanctionedAppMatch,
                        const std::string& embeddedUrl, const std::string& embeddedIp);
  // 0 or 2.
  int Verify() override;
  // Writes the reply into both dispositions.
  void ConstructResult(KxDisposition& fullDisp, KxDisposition& embeddedDisp) const;

  bool IsSanctionedAppMatchedWithoutCloudAppData() const;

 private:
  static void SetDispFromResult(KxDisposition& disp, const Json::Value& result);
  static bool IsValidUnsanctionedAppResult(const Json::Value& result);
  bool IsSanctionedAppMatchKeyConsistentInResponse() const;
  bool SanctionedAppMatchIsTrue() const;

  bool m_checkedSanctionedAppMatch = false;
};

#endif
