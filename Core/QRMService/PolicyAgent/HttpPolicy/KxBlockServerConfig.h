#ifndef KXBLOCKSERVERCONFIG_H
#define KXBLOCKSERVERCONFIG_H

#include <string>

#include "KxBlockMsgConfigBase.h"
#include "KxCallback.h"
#include "KxMethodCallback.h"
#include "KxPolicyCacheBase.h"
#include "KxRawData.h"
#include "KxRemoteObject.h"
#include "KxSemReadLock.h"
#include "KxSemWriteLock.h"
#include "KxSmartProxy.h"
#include "KxStripedRWMutex.h"

// The block-message settings of web requests, read from "KxBlockMsgConfig"
// at construction, on every change below "/QRMServer/Global/BlockMessages/
// HTTP/" and on every CONNECTED event. A load first writes the defaults
// (built-in pages, no URLs, link off) and then, when the read succeeds, the
// values read; readers may briefly see the defaults. The custom page's host
// changes only with a successful read. Readers take the read lock, a striped
// one: every lookup asks CheckCustomBlockPageHostname, and readers must not
// write a line the others write.
// KxCommException of the messaging framework passes to the caller.
class KxBlockServerConfig : public KxCallback, public KxPolicyCacheBase {
 public:
  KxBlockServerConfig();
  ~KxBlockServerConfig() override;
  KxBlockServerConfig(const KxBlockServerConfig&) = delete;
  KxBlockServerConfig& operator=(const KxBlockServerConfig&) = delete;

  void SetYourself() { s_blockServerConfig = this; }
  static KxBlockServerConfig& Itself() { return *s_blockServerConfig; }
  // The published instance, or null.
  static KxBlockServerConfig* Published() { return s_blockServerConfig; }

  bool UseHttpDefaultBlockPage() const;
  bool UseFtpDefaultBlockPage() const;
  bool UseGopherDefaultBlockPage() const;
  std::string GetCustomHttpUrl() const;
  std::string GetCustomFtpUrl() const;
  std::string GetCustomGopherUrl() const;
  bool IsTolmerinLinkEnabled() const;
  // The custom page and the use-default switch of a protocol word ("http"
  // and "https" share one pair, "ftp", "gopher"), read together under the
  // read lock; false, both left as they were, for any other word.
  bool GetCustomPage(const std::string& protocol, std::string& url, bool& useDefault) const;
  // True when `host` is the custom page's host, byte for byte.
  bool CheckCustomBlockPageHostname(const std::string& host) const;

  void Execute() override;
  void ConnectionCallback(KxRemoteObject::KxConnectionStatus status);
  void Load();

 private:
  mutable KxStripedRWMutex m_lock{KxLockLevel::kBlockServerConfig, "KxBlockServerConfig::m_lock"};
  std::string m_server;
  bool m_useHttpDefault = true;
  bool m_useGopherDefault = true;
  bool m_useFtpDefault = true;
  bool m_displayProtocolBlockMsg = true;
  std::string m_httpUrl;
  std::string m_gopherUrl;
  std::string m_ftpUrl;
  bool m_tolmerinLinkEnabled = false;
  KxWString m_protocolBlockMsgString;
  static KxBlockServerConfig* s_blockServerConfig;
  KxSmartProxy<KxBlockMsgConfigBase> m_proxy;
  KxMethodConnectionCallback<KxBlockServerConfig> m_connectionCallback;
  KxRawData m_rawdata;
};

#endif
