#ifndef KXHTTPAGENT_H
#define KXHTTPAGENT_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxAgent.h"
#include "KxConfigServiceBase.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxPeerConnectionLimit.h"
#include "KxPrintSelf.h"
#include "KxRequestDeadlines.h"
#include "KxSingleton.h"
#include "KxSmartProxy.h"
#include "KxTcpServer.h"

class KxDecode;
class KxHttpMasterBlockPage;
class KxHttpMoreBlockInfo;
class KxHttpRequestHandler;
class KxHttpRequestMap;
class KxHttpServer;
class KxTrace;

// The block-page server: the filtering service's agent that serves block
// pages to redirected browsers on "BlockPageServerPort" (HTTP, or TLS with
// "SSLBlockPage"), with a separate TLS server for manual authentication on
// "SecureHTTPServerPort" when only "SSLManualAuth" is set. Pages live in the
// request map; other paths are files below the template root.
//
// Over TLS a client's handshake completes on the server's handshake stage,
// not on a worker, within "BlockMsgServerHeadTimeout" (KxTcpServer::
// SetHandshakeDeadline); meanwhile it holds its address's place
// ("MaxHTTPConnectionsPerClient").
//
// Life: construct (nothing bound), setYourself, init (TLS mode fixed,
// templates loaded, pages registered, port bound, accept thread running),
// shutdown (language callbacks removed, server stopped), destroy.
//
// Threading: the protocol and port accessors, flags and paths are written
// only in the constructor and init, and read from any thread afterwards.
// Pages run on the pool's threads; the language follower on messaging
// threads.
class KxHttpAgent : public KxAgent, public KxTcpServer {
 public:
  KX_SINGLETON_SLOT(KxHttpAgent)

  static constexpr std::uint16_t ADS_CATEGORY = 29;

  // Follows the product language and has the template engine reload when it
  // changes; also rewrites the service record's time locale.
  class I18nUpdate : public KxConfigCallback {
   public:
    static const char* const kLanguagePath;  // "/KestrionSystem/I18N/KestrionLanguage"

    I18nUpdate();
    ~I18nUpdate() override;
    void Register();
    void UnRegister();
    void Execute() override;
    // The configured language; "en" when it cannot be read.
    std::string GetLanguage();
    void ConnectionCallback(KxConnectionStatus status);
    std::string CurrentLanguage() const;

   private:
    KxSmartProxy<KxConfigServiceBase> m_config;
    KxMethodConnectionCallback<I18nUpdate> m_connectionMonitor;
    mutable std::mutex m_languageLock;
    std::string m_language;
    kstr::diag::KxLogger m_logger;
    bool m_registered = false;
  };

  explicit KxHttpAgent(std::string rootPath);
  ~KxHttpAgent() override;
  KxHttpAgent(const KxHttpAgent&) = delete;
  KxHttpAgent& operator=(const KxHttpAgent&) = delete;

  // The published agent, or null.
  static KxHttpAgent* itself() { return Slot(); }

  void setYourself() override;
  // Throws KxNetworkException when the block-page port cannot be bound.
  void init() override;
  void shutdown() override;

  // The block-page template root.
  const std::string& GetRootPath() const { return m_rootPath; }

  // Registers `handler` for exactly `path`; the request map takes it over.
  void addHandler(const std::string& path, KxHttpRequestHandler* handler);
  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override;

  // Where block redirects point. Fixed at construction from "SSLBlockPage",
  // "SSLManualAuth" and the block-page port; init may fall back to HTTP or
  // move manual authentication to the secure server's port.
  const char* GetBlockPageProtocol() const { return m_sslBlockPage ? "https://" : "http://"; }
  unsigned short GetBlockPagePort() const { return m_blockPagePort; }
  const char* GetManAuthProtocol() const { return m_sslManAuth ? "https://" : "http://"; }
  unsigned short GetManAuthPort() const { return m_manAuthPort; }
  bool SecureManAuthFailed() const { return m_sslServerFailed; }
  bool SecureBlockPage() const { return m_sslBlockPage; }
  const std::string& GetSslKey() const { return m_sslKey; }
  const std::string& GetSslCert() const { return m_sslCert; }
  std::uint32_t SslFailures() const { return m_sslFailed; }

  // One trace record of a block-page class through the agent's trace.
  void trace(const char* module, const char* comment, const char* file, int line);
  void traceStr(const char* module, const std::string& comment, const char* file, int line);
  // The same through the published agent; nothing without one.
  static void Trace(const char* module, const char* comment, const char* file, int line);
  static void TraceStr(const char* module, const std::string& comment, const char* file, int line);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  KxHttpMasterBlockPage* GetMasterBlockPage() const { return m_pMasterBlockPage; }
  // The more-information page, whose policy explanation the engine's
  // policy-info token writes; null before init.
  KxHttpMoreBlockInfo* GetMoreBlockInfo() const { return m_pMoreBlockInfo; }
  KxHttpServer* GetSecureAuthServer() const { return m_pSecureAuthServer.get(); }
  I18nUpdate& GetLanguageFollower() { return m_updater; }

  // Tests.
  void SetSslBlockPageForTests(bool on) { m_sslBlockPage = on; }
  void SetSslManAuthForTests(bool on) { m_sslManAuth = on; }
  void SetBlockPagePortForTests(unsigned short port) { m_blockPagePort = port; }
  void SetManAuthPortForTests(unsigned short port) { m_manAuthPort = port; }

 private:
  void initSSL();
  // The pages after the master page and its special handlers.
  void RegisterFollowUpPages();
  void ReportSslFailure(const std::string& text);
  void Register(KxPrintSelf* page) { m_printSelfPages.push_back(page); }

  std::string m_rootPath;
  I18nUpdate m_updater;
  std::unique_ptr<KxHttpServer> m_pSecureAuthServer;
  KxHttpMasterBlockPage* m_pMasterBlockPage = nullptr;  // owned by m_map
  KxHttpMoreBlockInfo* m_pMoreBlockInfo = nullptr;      // owned by m_map
  std::unique_ptr<KxHttpRequestMap> m_map;
  std::vector<KxPrintSelf*> m_printSelfPages;
  KxTrace& m_trace;
  KxDecode& m_decode;
  KxTrace& m_traceRequest;
  KxDecode& m_decodeRequest;
  bool m_sslServerFailed = false;
  bool m_sslBlockPage;
  bool m_sslManAuth;
  std::string m_sslKey;
  std::string m_sslCert;
  unsigned short m_blockPagePort;
  unsigned short m_manAuthPort;
  std::atomic<std::uint32_t> m_sslFailed{0};
  // Outlive every request: the server thread and its pool end first.
  KxRequestDeadlines m_deadlines;
  KxPeerConnectionLimit m_peerLimit;
  bool m_started = false;
  kstr::diag::KxLogger m_logger;
};

#endif
