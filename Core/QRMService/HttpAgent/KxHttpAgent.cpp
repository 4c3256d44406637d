/*
 * Runs the block-page web server: it settles the TLS mode, builds the pages and maps them to their
 * paths, then accepts connections and hands each to KxHttpServer's admission with the shared
 * request map. The constructor only reads settings and registers for tracing and inspection; init
 * does the work that can fail, and shutdown or the destructor ends the server thread. The TLS
 * flags settled in initSSL decide the protocol and port that redirects use and which server gets
 * the authentication page. Pages trace through the static functions, which reach the published
 * agent.
 */
#include "KxHttpAgent.h"

#include <chrono>
#include <iostream>
#include <ostream>
#include <sstream>

#include "KxAgentProbe.h"
#include "KxApplication.h"
#include "KxDecode.h"
#include "KxDecodeFactory.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAdGif.h"
#include "KxHttpAgentSocketFactory.h"
#include "KxHttpBlockMessage.h"
#include "KxHttpBlockOption.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpCasbBlockReason.h"
#include "KxHttpCasbMoreInfo.h"
#include "KxHttpMasterBlockPage.h"
#include "KxHttpCancelUserAccountOverride.h"
#include "KxHttpContinue.h"
#include "KxHttpCoreAuthenticator.h"
#include "KxHttpMimeHandler.h"
#include "KxHttpMoreBlockInfo.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpPostpone.h"
#include "KxHttpQuota.h"
#include "KxHttpQuotaBlockMessage.h"
#include "KxHttpUserAccountOverride.h"
#include "KxHttpRequest.h"
#include "KxHttpRequestMap.h"
#include "KxHttpServer.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxSSLSocket.h"
#include "KxSSLSocketFactory.h"
#include "KxTrace.h"
#include "KxTraceFactory.h"

namespace KxHttpAgentFile {

const char* const BLOCK_PAGE_ROOT = "../BlockPages";
const char* const kInspectName = "FilteringService.BlockPages.HttpAgent";
const char* const kTraceName = "Http Agent";
const char* const kRequestTraceName = "Http Requests";
const char* const kModule = "HttpAgent";

KxTimePeriod ThreadIdle() { return KxTimePeriod::FromMilliseconds(KxQRMSvrIniParameters::getThreadTimeout()); }

// How long a TLS client has for its handshake, which it completes without
// a worker: the head's time, else the whole request's.
std::chrono::milliseconds HandshakeDeadline() {
  const int head = KxQRMSvrIniParameters::getHttpHeadTimeout();
  // A head timeout of zero or less means that none is set. The fallback is the same product that
  // CreateConnection passes as a request's whole deadline.
  const int seconds = head > 0 ? head : static_cast<int>(KxHttpServer::kDeadlineFactor) *
                                            KxQRMSvrIniParameters::getHttpTimeout();
  return std::chrono::seconds(seconds);
}

}  // namespace KxHttpAgentFile


// Manual authentication starts out on the block-page port; initSSL moves it only once a secure
// server can be made. m_manAuthPort is initialised from m_blockPagePort, so it must stay declared
// after it in the class.
KxHttpAgent::KxHttpAgent(std::string rootPath)
    : KxTcpServer(static_cast<unsigned short>(KxQRMSvrIniParameters::getHTTPServerPort()),
                  KxQRMSvrIniParameters::getThreadTimeout(), KxQRMSvrIniParameters::getMaxHTTPConnections(),
                  KxQRMSvrIniParameters::getMinHTTPConnections(), true, KxHttpAgentFile::ThreadIdle(), nullptr,
                  new KxHttpAgentSocketFactory(), KxHttpServer::kPoolWaitMs),
      m_rootPath(std::move(rootPath)),
      m_trace(*KxTraceFactory::getTrace()),
      m_decode(*KxDecodeFactory::getDecode("TEXT")),
      m_traceRequest(*KxTraceFactory::getTrace()),
      m_decodeRequest(*KxDecodeFactory::getDecode("TEXT")),
      m_sslBlockPage(KxQRMSvrIniParameters::getSSLBlockPage()),
      m_sslManAuth(KxQRMSvrIniParameters::getSSLManualAuth()),
      m_blockPagePort(static_cast<unsigned short>(KxQRMSvrIniParameters::getHTTPServerPort())),
      m_manAuthPort(m_blockPagePort),
      m_peerLimit(static_cast<unsigned>(KxQRMSvrIniParameters::getMaxHTTPConnectionsPerClient())),
      m_logger("FilteringService.BlockPages") {
  m_map = std::make_unique<KxHttpRequestMap>(m_rootPath);
  KxRegistrationManager* registry = KxRegistrationFactory::getRegistrationManager(0);
  registry->Register(KxHttpAgentFile::kTraceName, &m_trace, &m_decode);
  registry->Register(KxHttpAgentFile::kRequestTraceName, &m_traceRequest, &m_decodeRequest);
  // The cast selects the registration of a self-printing object, under the same name as the trace
  // registered above.
  registry->Register(KxHttpAgentFile::kTraceName, static_cast<KxPrintSelf*>(this));
  kstr::diag::KxDiagManager::AddInspectable(KxHttpAgentFile::kInspectName, this);
  KxAgentProbe::Note("KxHttpAgent", "create");
}

KxHttpAgent::~KxHttpAgent() {
  KxAgentProbe::Note("KxHttpAgent", "delete");
  // The thread calls this class's overrides: end it before the members go.
  if (m_started) {
    KxTcpServer::Stop();
    WaitForThread(this);
  }
  m_updater.UnRegister();
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpAgentFile::kInspectName, this);
  // The self-print list points at pages owned by the request map and the secure server, so the
  // registrations that lead to PrintSelf are withdrawn before those two are destroyed.
  KxRegistrationManager* registry = KxRegistrationFactory::getRegistrationManager(0);
  registry->Unregister(KxHttpAgentFile::kTraceName);
  registry->Unregister(KxHttpAgentFile::kRequestTraceName);
  m_pSecureAuthServer.reset();
  m_map.reset();
  // The slot is cleared only if it still holds this agent, so destroying an old agent does not
  // unpublish its successor.
  if (Slot() == this) Slot() = nullptr;
}

// Until this is called the static Trace functions do nothing, which is why publishing comes before
// init.
void KxHttpAgent::setYourself() {
  Slot() = this;
  KxAgentProbe::Note("KxHttpAgent", "setYourself");
}

// The order matters. initSSL must come before the follow-up pages and the handshake deadline,
// because both depend on the flags it settles and on the secure server it may create. The handlers
// go into the map before Bind and Start, so the first client already finds its page.
void KxHttpAgent::init() {
  KxAgentProbe::Note("KxHttpAgent", "init");
  trace(KxHttpAgentFile::kModule, "init Entry", __FILE__, __LINE__);
  m_updater.Register();
  initSSL();
  KxHttpBlockPageHandler::Itself().loadBlockPageFiles(m_updater.GetLanguage());

  auto master = std::make_unique<KxHttpMasterBlockPage>();
  // The map takes ownership below; this plain pointer stays usable for as long as the map lives.
  m_pMasterBlockPage = master.get();
  Register(m_pMasterBlockPage);
  m_map->addHandler("/cgi-bin/blockpage.cgi", master.release());

  // One handler object per use, so each keeps its own request count and trace name although all
  // four send the same image.
  auto gif = std::make_unique<KxHttpAdGif>("HttpAdGif : HandleGif");
  auto jpeg = std::make_unique<KxHttpAdGif>("HttpAdGif : HandleJpeg");
  auto png = std::make_unique<KxHttpAdGif>("HttpAdGif : HandlePng");
  auto ads = std::make_unique<KxHttpAdGif>("HttpAdGif : HandleAds");
  auto css = std::make_unique<KxHttpMimeHandler>("text/css", "HttpCss : HandleCss");
  // The pointers are noted before ownership is handed over, since get() returns null after
  // release().
  Register(gif.get());
  Register(jpeg.get());
  Register(png.get());
  Register(ads.get());
  Register(css.get());
  // These handlers have no path of their own. The master page is given them by MIME type or
  // category, so a blocked image or stylesheet gets a reply of a fitting kind instead of an HTML
  // page.
  m_pMasterBlockPage->registerMimeTypeHandler("image/gif", gif.release());
  m_pMasterBlockPage->registerMimeTypeHandler("image/jpeg", jpeg.release());
  m_pMasterBlockPage->registerMimeTypeHandler("image/png", png.release());
  m_pMasterBlockPage->registerCategoryHandler(ADS_CATEGORY, ads.release());
  m_pMasterBlockPage->registerMimeTypeHandler("text/css", css.release());

  RegisterFollowUpPages();

  // A stalled TLS handshake holds a descriptor and its client's place, not
  // a worker.
  if (m_sslBlockPage) SetHandshakeDeadline(KxHttpAgentFile::HandshakeDeadline());
  Bind(KxQRMSvrIniParameters::getHttpBacklog());
  // Set only after Bind has succeeded: if the port cannot be bound, init throws with the flag
  // still false, and the destructor does not wait for a thread that never started.
  m_started = true;
  Start();
  trace(KxHttpAgentFile::kModule, "init Exit", __FILE__, __LINE__);
}

void KxHttpAgent::shutdown() {
  KxAgentProbe::Note("KxHttpAgent", "shutdown");
  m_updater.UnRegister();
  if (m_started) {
    KxTcpServer::Stop();
    WaitForThread(this);
    // Lets the destructor, or a second shutdown, skip stopping a server that has already ended.
    m_started = false;
  }
}

// Settles one of three outcomes. With TLS block pages, the main port carries TLS for manual
// authentication as well. With TLS for manual authentication only, a second server is started on
// the secure port. Otherwise, or when the key or certificate cannot be used, both stay on plain
// HTTP at the block-page port and the service keeps running.
void KxHttpAgent::initSSL() {
  if (m_sslBlockPage) {
    KxQRMSvrIniParameters::getSSLKeyPEMFile(m_sslKey);
    KxQRMSvrIniParameters::getSSLCertPEMFile(m_sslCert);
    const std::string error = KxSSLSocketFactory::CheckKeyAndCert(m_sslKey, m_sslCert);
    if (!error.empty()) {
      m_sslBlockPage = false;
      m_sslManAuth = false;
      ReportSslFailure(error);
    } else if (!m_sslManAuth) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Ignoring SSLManualAuth setting because SSLBlockPage is enabled");
      m_sslManAuth = true;
    }
    return;
  }
  if (!m_sslManAuth) return;
  KxQRMSvrIniParameters::getSSLKeyPEMFile(m_sslKey);
  KxQRMSvrIniParameters::getSSLCertPEMFile(m_sslCert);
  auto factory = std::make_unique<KxSSLSocketFactory>(m_sslKey, m_sslCert);
  // m_manAuthPort has not been changed yet at this point, so clearing the flag is enough to send
  // manual authentication back to the block-page port.
  if (!factory->IsValid()) {
    m_sslManAuth = false;
    ReportSslFailure(factory->GetErrMsg());
    return;
  }
  std::string name;
  KxQRMSvrIniParameters::getBlockPageServerName(name);
  m_manAuthPort = static_cast<unsigned short>(KxQRMSvrIniParameters::getSecureHTTPServerPort());
  KxInetAddress address(name, m_manAuthPort, false);
  // The new server takes over the factory. Its deadlines and its limit per client are set before
  // Start, so they hold from the first connection on.
  m_pSecureAuthServer = std::make_unique<KxHttpServer>(address, factory.release(), KxHttpAgentFile::BLOCK_PAGE_ROOT,
                                                       KxQRMSvrIniParameters::getHttpTimeout());
  m_pSecureAuthServer->SetHeadDeadline(static_cast<unsigned int>(KxQRMSvrIniParameters::getHttpHeadTimeout()));
  m_pSecureAuthServer->SetMaxConnectionsPerClient(
      static_cast<unsigned int>(KxQRMSvrIniParameters::getMaxHTTPConnectionsPerClient()));
  m_pSecureAuthServer->SetHandshakeDeadline(KxHttpAgentFile::HandshakeDeadline());
  m_pSecureAuthServer->Start();
}

// Reports to the standard error stream, the application's log and the diagnostic log. The flag set
// here is never cleared, so SecureManAuthFailed stays true for the agent's lifetime.
void KxHttpAgent::ReportSslFailure(const std::string& text) {
  ++m_sslFailed;
  m_sslServerFailed = true;
  const std::string message = "HTTPS error: " + text;
  std::cerr << message << std::endl;
  // The agent can also run without an application object; the other two outputs still carry the
  // message then.
  if (KxApplication::Exists()) {
    KxApplication::Itself()->Log(KxHttpBlockPageHandler::KX_MSG_GENERIC, KxHttpBlockPageHandler::MODULE_HTTP_AGENT,
                                 __FILE__, __LINE__, -1)
        << makeWideString(message) << std::ends;
  }
  DIAG_LOG(m_logger, kstr::diag::LV_ERROR, message);
}

void KxHttpAgent::addHandler(const std::string& path, KxHttpRequestHandler* handler) {
  m_map->addHandler(path, handler);
}

// The timeouts are read from the parameters for each connection, while the limit per client was
// fixed at construction. The map, the deadlines and the peer limit belong to the agent and are
// shared by all its connections, so they must outlive them.
KxTcpConnection* KxHttpAgent::CreateConnection(KxTcpSocket* socket) {
  const auto idle = static_cast<unsigned int>(KxQRMSvrIniParameters::getHttpTimeout());
  return KxHttpServer::AdmitRequest(socket, *m_map, &m_traceRequest, idle, KxHttpServer::kDeadlineFactor * idle,
                                    static_cast<unsigned int>(KxQRMSvrIniParameters::getHttpHeadTimeout()),
                                    m_deadlines, m_peerLimit);
}

void KxHttpAgent::trace(const char* module, const char* comment, const char* file, int line) {
  // A null comment becomes an empty string here, because building a std::string from a null
  // pointer is undefined.
  traceStr(module, comment != nullptr ? std::string(comment) : std::string(), file, line);
}

void KxHttpAgent::traceStr(const char* module, const std::string& comment, const char* file, int line) {
  // Leaves before any text is built, so a call costs little while tracing is off.
  if (!m_trace.isTraceEnabled()) return;
  std::ostringstream text;
  text << "Module: " << (module != nullptr ? module : "") << "\nComment: " << comment
       << "\nThread ID: " << GetThreadTid().id << "\nFile: " << (file ? file : "")
       << "\nLine #: " << line << "\n";
  m_trace.dataTraceStr(text.str(), 0);
}

void KxHttpAgent::Trace(const char* module, const char* comment, const char* file, int line) {
  // The slot is read once into a local pointer, so the agent that was tested is also the one
  // called.
  if (KxHttpAgent* agent = itself()) agent->trace(module, comment, file, line);
}

void KxHttpAgent::TraceStr(const char* module, const std::string& comment, const char* file, int line) {
  if (KxHttpAgent* agent = itself()) agent->traceStr(module, comment, file, line);
}

void KxHttpAgent::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  PrintHeader(stream, "HttpAgent", level);
  stream << "\r\nHttpAgent\r\n";
  if (level >= eGeneral && level <= eDetails) {
    stream << "  number of SSL failures: " << m_sslFailed << "\r\n\r\n"
           << "  SSL block page: " << (m_sslBlockPage ? 1 : 0) << "\r\n\r\n";
    // The pages follow in the order of their registration and get the same level; outside the
    // range from eGeneral to eDetails only the heading is printed.
    for (KxPrintSelf* page : m_printSelfPages) page->PrintSelf(stream, level);
  }
}

void KxHttpAgent::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_sslFailed", std::to_string(m_sslFailed));
  inspector.report("m_sslBlockPage", m_sslBlockPage ? "1" : "0");
}

// Each page goes through the same steps: it is created, noted for PrintSelf, then released to the
// map under its path. Must run after initSSL, which decides where the authentication page goes.
void KxHttpAgent::RegisterFollowUpPages() {
  auto options = std::make_unique<KxHttpBlockOption>();
  Register(options.get());
  m_map->addHandler("/cgi-bin/blockOptions.cgi", options.release());
  auto message = std::make_unique<KxHttpBlockMessage>();
  Register(message.get());
  m_map->addHandler("/cgi-bin/block_message.cgi", message.release());
  auto casbBlock = std::make_unique<KxHttpCasbBlockReason>();
  Register(casbBlock.get());
  m_map->addHandler(KxHttpPageHandler::CASB_BLOCK_CGI, casbBlock.release());
  auto casbMore = std::make_unique<KxHttpCasbMoreInfo>();
  Register(casbMore.get());
  m_map->addHandler(KxHttpPageHandler::CASB_MOREINFO_CGI, casbMore.release());
  auto moreInfo = std::make_unique<KxHttpMoreBlockInfo>();
  // Kept for GetMoreBlockInfo, since ownership passes to the map two steps later.
  m_pMoreBlockInfo = moreInfo.get();
  Register(m_pMoreBlockInfo);
  m_map->addHandler("/cgi-bin/moreBlockInfo.cgi", moreInfo.release());
  auto continuePage = std::make_unique<KxHttpContinue>();
  Register(continuePage.get());
  m_map->addHandler("/cgi-bin/continue.cgi", continuePage.release());
  auto quotaFrame = std::make_unique<KxHttpQuotaBlockMessage>();
  Register(quotaFrame.get());
  m_map->addHandler("/cgi-bin/quotablock_message.cgi", quotaFrame.release());
  auto quota = std::make_unique<KxHttpQuota>();
  Register(quota.get());
  m_map->addHandler("/cgi-bin/quota_blocked.cgi", quota.release());
  auto postpone = std::make_unique<KxHttpPostpone>();
  Register(postpone.get());
  m_map->addHandler("/cgi-bin/postpone.cgi", postpone.release());
  auto password = std::make_unique<KxHttpPasswordOverride>();
  Register(password.get());
  m_map->addHandler("/cgi-bin/password_overrider.cgi", password.release());
  auto account = std::make_unique<KxHttpUserAccountOverride>();
  Register(account.get());
  m_map->addHandler("/cgi-bin/useraccount_overrider.cgi", account.release());
  auto cancel = std::make_unique<KxHttpCancelUserAccountOverride>();
  Register(cancel.get());
  m_map->addHandler("/cgi-bin/cancel_useraccount_overrider.cgi", cancel.release());
  // Manual authentication is served on one server only: the secure one when
  // it alone carries TLS.
  auto authenticator = std::make_unique<KxHttpCoreAuthenticator>();
  Register(authenticator.get());
  // With only "SSLManualAuth" set and a usable certificate, the page goes to the secure server.
  // With "SSLBlockPage" set the main server already speaks TLS, and after a failed setup
  // m_sslManAuth is false, so in both cases the page joins the others in the main map.
  if (m_sslManAuth && !m_sslBlockPage && m_pSecureAuthServer) {
    m_pSecureAuthServer->addHandler(std::string("/cgi-bin/authenticate.cgi"), authenticator.release());
  } else {
    m_map->addHandler("/cgi-bin/authenticate.cgi", authenticator.release());
  }
}
