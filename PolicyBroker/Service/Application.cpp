#include "Application.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <openssl/objects.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "ASN1Integer.h"
#include "ASN1UtcTime.h"
#include "BasicException.h"
#include "DatastorePlugIn.h"
#include "ECKey.h"
#include "EVPMessageDigest.h"
#include "Global.h"
#include "KxFileSystem.h"
#include "LoggerFactory.h"
#include "RSAKey.h"
#include "Server.h"
#include "ServerException.h"
#include "Signal.h"
#include "RawBigNum.h"
#include "StdIOFile.h"
#include "SysFunctions.h"
#include "X509Cert.h"
#include "X509Extension.h"
#include "X509Name.h"
#include "X509Store.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// From the taking of the status pid file on, a stop signal never ends the
// process at once, which would leave that file behind: one that lands before
// the server takes signals is noted (the start then ends as a stop does), one
// that lands once the server has stopped finds the broker ending already.
// Registered once and kept for the process's life; the server's handler,
// added later, takes the signals while it serves.
std::atomic<bool> g_stopDuringStart{false};

bool NoteStop(Signal::Type, void*) {
  g_stopDuringStart = true;
  return true;
}

void NoteStopsFromNowOn() {
  static const bool registered = (SetSignalHandler(&NoteStop, nullptr, true), true);
  (void)registered;
}

// Tests only: with `variable` naming a file, waits until the file is gone
// (KX_ARBITER_TEST_HOLD_START: past the status pid file, before the server;
// KX_ARBITER_TEST_HOLD_STOP: once the server has stopped).
void HoldForTests(const char* variable) {
  const char* hold = std::getenv(variable);
  if (hold == nullptr || *hold == '\0') return;
  while (::access(hold, F_OK) == 0) ::usleep(10000);
}

typedef Logger::LoggerFactory<Application> Log;
const diag::KxLogger& s_logger = Log::GetLogger();

const long kYear = 31536000;

// The first IPv4 address of `host` in dotted form; empty when none.
std::string FirstIPv4Address(const std::string& host) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw std::runtime_error("getaddrinfo(" + host + "): " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (!found) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  return text;
}

// The SQLite adapter's check of its store's file ("CheckDatastore"): the
// PostgreSQL adapter has none, its server keeps its own files.
typedef void CheckDatastore_t(const utf8_string& host, std::uint16_t port, std::string& warning);

// Refuses a store that the adapter reports as damaged: the broker would
// otherwise seem to run while failing every call that reads the damage. A
// store not reachable yet is accepted (the database may start after the
// broker).
void CheckPolicyStore(const DynamicLibrary& adapter, const CfgFile& cfg) {
  try {
    if (CheckDatastore_t* check = adapter.FindFunction<CheckDatastore_t>("CheckDatastore")) {
      std::string warning;
      try {
        check(cfg.GetDatabaseServer(), cfg.GetDatabaseServerPort(), warning);
      } catch (const PolicyDB::ServerException&) {
        throw;
      } catch (const std::exception& e) {
        warning = "The policy store " + cfg.GetDatabaseServer() + " could not be checked at start: " + e.what();
      }
      if (!warning.empty()) DIAG_LOG(s_logger, diag::LV_WARN, warning);
    }
    DatastorePlugIn(adapter).CreateDatastore(cfg.GetDatabaseServer(), cfg.GetDatabaseServerPort());
  } catch (const PolicyDB::ServerException& e) {
    if (e.GetType() != PolicyDB::ServerException::DatabaseCorruption) return;
    std::string reason = e.GetMessage();  // "ServerException(1): <reason>"
    const std::size_t colon = reason.find("): ");
    if (colon != std::string::npos) reason.erase(0, colon + 3);
    throw std::runtime_error("The policy store cannot be read, so the broker does not start: " + reason +
                             ". Put its last backup in its place (docs/operations.md, \"Backing up the policy "
                             "store\")");
  } catch (const std::exception&) {
  }
}

// "Arbiter.cfg" as CfgFile reads it; the options library's errors come out
// in the broker's words, naming the section, the key and the value.
CfgFile ReadCfgFile(const std::string& path) {
  try {
    return CfgFile(path);
  } catch (const std::exception& e) {
    const std::string text = CfgFile::DescribeError(e, path);
    if (text.empty()) throw;
    throw std::runtime_error(text + ", so the broker does not start");
  }
}

owning_ptr<Crypto::PKCS12Store> ReadStore(const std::string& path) {
  StdIOFile file(path, "rb");
  return Crypto::PKCS12Store::Create(file);
}

}  // namespace

const char* const Application::BrokerCipherString =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA";

Application::Application(int argc, char** argv)
    : KxServiceAppStatus("Arbiter"),
      m_CmdLine(argc, argv),
      m_CfgFile(ReadCfgFile("Arbiter.cfg")),
      m_pMessages(LoadMessageCatalog()) {}

void Application::Run(Callback& callback) {
  LoadLibraries();
  BuildSSLContexts();
  SetConnectionLimit();
  CheckPolicyStore(*m_pDsDll, m_CfgFile);
  NoteStopsFromNowOn();
  if (Init()) {
    DIAG_LOG(s_logger, diag::LV_DEBUG, "ServiceAppStatus initialized");
  } else {
    DIAG_LOG(s_logger, diag::LV_WARN, "Failed to initialize ServiceAppStatus");
  }
  HoldForTests("KX_ARBITER_TEST_HOLD_START");
  Server server(m_CfgFile.GetListenPort(), *m_pSSLContext, m_CfgFile, *m_pDsDll, *m_pRemoteDsDll);
  ServerStopper stopper(server);
  SetSignalHandler(&ServerStopper::SignalHandler, &stopper, true);
  // From here a stop signal reaches the server's handler.
  if (g_stopDuringStart) {
    SetSignalHandler(&ServerStopper::SignalHandler, &stopper, false);
    DIAG_LOG(s_logger, diag::LV_INFO, "Stopped during the start");
    return;
  }
  try {
    server.Run(callback);
  } catch (...) {
    SetSignalHandler(&ServerStopper::SignalHandler, &stopper, false);
    throw;
  }
  SetSignalHandler(&ServerStopper::SignalHandler, &stopper, false);
  HoldForTests("KX_ARBITER_TEST_HOLD_STOP");
}

bool Application::ServerStopper::SignalHandler(Signal::Type, void* arg) {
  static_cast<ServerStopper*>(arg)->m_pServer->Stop();
  return true;
}

void Application::LoadLibraries() {
  m_pDsDll.reset(new DynamicLibrary("lib" + m_CfgFile.GetDatabaseAdapter() + ".so"));
  m_pRemoteDsDll.reset(new DynamicLibrary("libDatastorePlugin.so"));
}

void Application::BuildSSLContexts() {
  m_pSSLContext = CreateSSLContext();
  m_pLegacySSLContext = CreateLegacySSLContext();
  m_pSSLContext->SetCipherString(BrokerCipherString);
  m_pLegacySSLContext->SetCipherString(BrokerCipherString);
  m_pSSLContext->SetServernameCallback(&ServernameCallback, nullptr, nullptr);
  m_pLegacySSLContext->SetServernameCallback(&ServernameCallback, nullptr, nullptr);
}

void Application::SetConnectionLimit() {
  if (!m_pDsDll) throw InvalidState("Application::SetConnectionLimit", "adapter library not loaded");
  SetAdapterConnectionLimit(*m_pDsDll, m_CfgFile.GetMaxConnectionToPDB());
}

owning_ptr<Crypto::SSLContext> Application::CreateSSLContext() {
  owning_ptr<Crypto::EVPKey> key = Crypto::EVPKey::CreateFrom(Crypto::ECKey::Generate(NID_secp384r1));
  return CreateSSLContext(key, "Arbiter.p12");
}

owning_ptr<Crypto::SSLContext> Application::CreateLegacySSLContext() {
  Crypto::BigNum exponent(Crypto::RawBigNum::Create());
  exponent->Set(65537);
  owning_ptr<Crypto::EVPKey> key = Crypto::EVPKey::CreateFrom(Crypto::RSAKey::Generate(2048, exponent));
  return CreateSSLContext(key, "ArbiterRSA.p12");
}

owning_ptr<Crypto::SSLContext> Application::CreateSSLContext(const owning_ptr<Crypto::EVPKey>& key,
                                                            const std::string& file) {
  if (!m_CfgFile.GetKeystoreFile().empty()) {
    owning_ptr<Crypto::PKCS12Store> store = ReadStore(m_CfgFile.GetKeystoreFile());
    Crypto::ParsedPKCS12Store parsed(*store, m_CfgFile.GetKeystorePassword());
    return ValidateStore(parsed);
  }
  const Password empty;
  for (bool generated = false;; generated = true) {
    try {
      owning_ptr<Crypto::PKCS12Store> store = ReadStore(file);
      Crypto::ParsedPKCS12Store parsed(*store, empty);
      return ValidateStore(parsed);
    } catch (const std::exception& e) {
      if (generated) throw;
      DIAG_LOG(s_logger, diag::LV_INFO, DescribeException(e));
    }
    const std::string host = sys_gethostname();
    owning_ptr<Crypto::PKCS12Store> store =
        GenerateSelfSignedCertificate(empty, host, FirstIPv4Address(host), key);
    // The store holds a private key: its temporary file is 0600 from creation.
    KxFileSystem::WriteFileAtomically(file, store->SaveToString(), 0600);
  }
}

owning_ptr<Crypto::PKCS12Store> Application::GenerateSelfSignedCertificate(const Password& password,
                                                                          const std::string& hostName,
                                                                          const std::string& address,
                                                                          const owning_ptr<Crypto::EVPKey>& key) {
  owning_ptr<Crypto::X509Cert> cert = Crypto::X509Cert::Create();
  cert->SetVersion(2);
  Crypto::BigNum serial(Crypto::RawBigNum::Create());
  serial->Set(1);
  cert->GetSerialNumber().Set(serial);
  cert->GetSubjectName().AddEntryByNID(NID_commonName, MBSTRING_ASC, hostName.data(),
                                       static_cast<int>(hostName.size()), -1, 0);
  cert->AddExtension(*Crypto::X509Extension::CreateV3ConfNID(nullptr, nullptr, NID_key_usage,
                                                             "critical,digitalSignature,keyEncipherment"),
                     -1);
  const std::string san = "DNS:" + address;
  cert->AddExtension(*Crypto::X509Extension::CreateV3ConfNID(nullptr, nullptr, NID_subject_alt_name, san.c_str()),
                     -1);
  cert->GetIssuerName().AddEntryByNID(NID_commonName, MBSTRING_ASC, hostName.data(),
                                      static_cast<int>(hostName.size()), -1, 0);
  cert->SetPubKey(*key);
  cert->GetNotBefore().AdjustFromNow(-kYear);
  cert->GetNotAfter().AdjustFromNow(10 * kYear);
  cert->Sign(*key, *Crypto::EVPMessageDigest::CreateSHA256());
  return Crypto::PKCS12Store::Create(password, "Arbiter", *key, *cert, nullptr);
}

owning_ptr<Crypto::SSLContext> Application::ValidateStore(const Crypto::ParsedPKCS12Store& store) const {
  owning_ptr<Crypto::SSLContext> ctx;
  if (m_CfgFile.GetDisableTLS10AndTLS11Flag()) {
    ctx = Crypto::SSLContext::Create(Crypto::SSLContext::Method::TLSV12);
  } else {
    ctx = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
    // TLS 1.3 suites would ignore the broker's cipher list.
    SSL_CTX_set_max_proto_version(ctx->Ptr(), TLS1_2_VERSION);
  }
  const Crypto::X509Cert* cert = store.GetCert();
  if (!cert) throw std::runtime_error("Certificate store does not contain a certificate");
  if (cert->GetNotBefore().CompareWithNow() > 0) throw std::runtime_error("Certificate is not yet valid");
  if (cert->GetNotAfter().CompareWithNow() < 0) throw std::runtime_error("Certificate is already not valid");
  const Crypto::EVPKey* key = store.GetPrivateKey();
  if (!key) throw std::runtime_error("Certificate store does not contain private key");
  ctx->UseCert(*cert);
  ctx->UsePrivateKey(*key);
  if (!ctx->CheckPrivateKey()) throw std::runtime_error("Private key does not match the certificate");
  if (const Crypto::StackOf_X509Cert* ca = store.GetCACerts()) {
    for (std::size_t i = 0; i < ca->size(); ++i) ctx->GetCertStore()->AddCert(*(*ca)[i]);
  }
  return ctx;
}

int Application::ServernameCallback(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name && std::string(name) == "EC") return 0;
  if (g_pApp && g_pApp->GetLegacySSLContext()) SSL_set_SSL_CTX(ssl, g_pApp->GetLegacySSLContext());
  return 0;
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
