#include "KxSSLSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <sstream>

#include "BasicException.h"
#include "EVPKey.h"
#include "KxNetworkException.h"
#include "KxSelect.h"
#include "SSLConnection.h"
#include "SSLContext.h"
#include "StackOf.h"
#include "X509Cert.h"
#include "X509Name.h"
#include "X509Store.h"
#include "X509StoreContext.h"

using kstr::Crypto::SSLConnection;
using kstr::Crypto::SSLContext;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

namespace {

const char kLoggerName[] = "NVC.Network.Network.KxSSLSocket";
const char kCipherList[] = "TLSv1.2+ECDSA:AES256-SHA256";
const int kHandshakeStallSeconds = 15;

// The address alone, as text ("127.0.0.1"), for the certificate check.
std::string AddressText(const KxInetAddress& address) {
  sockaddr_in sin{};
  address.GetAddr(sin);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

std::string Printed(const kstr::BasicException& e) {
  std::ostringstream os;
  e.Print(os, true);
  return os.str();
}

typedef SSLConnection::IOResult IOResult;

}  // namespace

KxSSLSocket::KxSSLSocket() : m_keyLoc("./key.pem"), m_certLoc("./cert.pem"), m_logger(kLoggerName) { Init(); }

KxSSLSocket::KxSSLSocket(X509Cert* pCert, StackOf_X509Cert* pCACerts, EVPKey* pKey)
    : m_pCompCert(pCert), m_pCACerts(pCACerts), m_pKey(pKey), m_logger(kLoggerName) {
  if (pCert) DIAG_LOG(m_logger, LV_DEBUG, "Created w/ cert: " << pCert->GetCertDetails());
  Init();
}

KxSSLSocket::KxSSLSocket(const std::string& key, const std::string& cert, bool realSocket)
    : m_keyLoc(key), m_certLoc(cert), m_logger(kLoggerName) {
  if (realSocket)
    Init();
  else
    VerifyCertAndKey();
}

KxSSLSocket::KxSSLSocket(const KxInetAddress& inetAddr, bool reuseAddr)
    : KxTcpSocket(inetAddr, reuseAddr), m_logger(kLoggerName) {
  Init();
}

KxSSLSocket::KxSSLSocket(X509Cert* pCert, StackOf_X509Cert* pCACerts, EVPKey* pKey, const KxInetAddress& inetAddr,
                         bool reuseAddr)
    : KxTcpSocket(inetAddr, reuseAddr), m_pCompCert(pCert), m_pCACerts(pCACerts), m_pKey(pKey), m_logger(kLoggerName) {
  Init();
}

KxSSLSocket::~KxSSLSocket() { Uninit(); }

void KxSSLSocket::ErrSaveAndSecurityLog(const std::string& errMsg) {
  m_errMsg = errMsg;
  DIAG_LOG(m_logger, LV_ERROR, errMsg);
}

void KxSSLSocket::Init() {
  try {
    m_pCtx = SSLContext::Create(SSLContext::Method::TLSV12);
    m_pCtx->SetCipherString(kCipherList);
  } catch (const kstr::BasicException& e) {
    throw KxNetworkException("unable to create ssl context, " + Printed(e), 0);
  }

  if (ObjectMode()) {
    if (!setCertificateAndKey()) throw KxNetworkException("unable to set certificate and key on context", 0);
    m_pCtx->SetVerify(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    m_pCtx->SetCertVerifyCallback(certVerifyCallback, this);
    return;
  }

  if (m_keyLoc.empty() || m_certLoc.empty()) {
    ErrSaveAndSecurityLog("Failing certificate or private key file read.  Unable to load certificate or private key file.");
    throw KxNetworkException("unable to load certificate file or private key file. ", 0);
  }
  try {
    // The key goes in first: OpenSSL then drops a key that does not fit the
    // certificate, and CheckPrivateKey reports the mismatch.
    m_pCtx->UsePrivateKey(m_keyLoc, 1);
    m_pCtx->UseCert(m_certLoc);
  } catch (const kstr::BasicException& e) {
    ErrSaveAndSecurityLog("Unable to load certificate or private key file.");
    throw KxNetworkException("unable to load certificate or private key file, " + Printed(e), 0);
  }
  if (!m_pCtx->CheckPrivateKey()) {
    ErrSaveAndSecurityLog("Private key does not match the certificate public key.");
    throw KxNetworkException("private key does not match the certificate public key", 0);
  }
}

bool KxSSLSocket::setCertificateAndKey() {
  if (!m_pCtx) return false;
  const char* step = "setting certificate, ";
  try {
    m_pCtx->UseCert(*m_pCompCert);
    step = "setting private key, ";
    m_pCtx->UsePrivateKey(*m_pKey);
  } catch (const kstr::BasicException& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error: " << step << Printed(e));
    return false;
  }
  if (!m_pCtx->CheckPrivateKey()) {
    DIAG_LOG(m_logger, LV_ERROR, "Error: private key does not match the certificate public key");
    return false;
  }
  try {
    for (size_t i = 0; i < m_pCACerts->size(); ++i) m_pCtx->GetCertStore()->AddCert(*(*m_pCACerts)[i]);
  } catch (const kstr::BasicException& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error: setting CA cert error= " << Printed(e));
    return false;
  }
  return true;
}

void KxSSLSocket::VerifyCertAndKey() {
  if (m_keyLoc.empty() || m_certLoc.empty()) {
    ErrSaveAndSecurityLog("Unable to load certificate or priavate key file.");
    return;
  }
  const char* step = "create ssl context.";
  try {
    kstr::owning_ptr<SSLContext> ctx = SSLContext::Create(SSLContext::Method::TLSV12);
    step = "load private key file.";
    ctx->UsePrivateKey(m_keyLoc, 1);
    step = "load certificate file.";
    ctx->UseCert(m_certLoc);
    if (!ctx->CheckPrivateKey()) ErrSaveAndSecurityLog("Private key does not match the certificate public key.");
  } catch (const kstr::BasicException& e) {
    ErrSaveAndSecurityLog(std::string("Unable to ") + step);
    ErrSaveAndSecurityLog(" " + Printed(e));
  }
}

void KxSSLSocket::Uninit() {
  m_handshakeDone = false;
  if (m_pSSL) {
    m_pSSL->SetShutdownState(SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    m_pSSL.reset();
  }
  m_pCtx.reset();
}

void KxSSLSocket::CloseForce() {
  Uninit();
  KxTcpSocket::CloseForce();
}

bool KxSSLSocket::setSocketTimeout(int sd, int seconds) {
  timeval tv{seconds, 0};
  if (::setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    DIAG_LOG(m_logger, LV_ERROR, "setSocketTimeout: failed to set receive timeout");
    return false;
  }
  if (::setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    DIAG_LOG(m_logger, LV_ERROR, "setSocketTimeout: failed to set send timeout");
    return false;
  }
  return true;
}

void KxSSLSocket::AcceptSocket() {
  DIAG_LOG(m_logger, LV_DEBUG, "AcceptSocket");
  if (m_handshakeDone) return;
  if (!m_pCtx) throw KxNetworkException("unable to accept ssl connection", 0);
  const int fd = GetHandle();
  const char* step = "create ssl session, ";
  try {
    // A connection left from an earlier handshake on this object goes.
    m_pSSL = m_pCtx->CreateConnection();
    step = "set fd, ";
    m_pSSL->SetFD(fd);
    m_pSSL->SetAcceptState();
    DIAG_LOG(m_logger, LV_DEBUG, "AcceptSocket before SSL_accept");
    setSocketTimeout(fd, kHandshakeStallSeconds);
    step = "accept, ";
    IOResult::Type r = m_pSSL->Accept();
    DIAG_LOG(m_logger, LV_DEBUG, "AcceptSocket after SSL_accept");
    setSocketTimeout(fd, 0);
    if (r == IOResult::WantRead || r == IOResult::WantWrite) {
      int v = m_pSSL->GetVerifyResult();
      if (v != X509_V_OK) {
        DIAG_LOG(m_logger, LV_ERROR, "verify error:" << X509_verify_cert_error_string(v));
        throw KxNetworkException("unable to accept ssl connection", 0);
      }
      return;  // finished by the first read or write
    }
    if (ObjectMode()) {
      step = "get peer cert, ";
      kstr::owning_ptr<X509Cert> peer = m_pSSL->GetPeerCert();
      DIAG_LOG(m_logger, LV_DEBUG, "Received certificate from Peer(Client). Cert Details:\n" << peer->GetCertDetails());
      DIAG_LOG(m_logger, LV_DEBUG, "SSL Connection using: " << m_pSSL->GetCipher());
    }
  } catch (const kstr::BasicException& e) {
    setSocketTimeout(fd, 0);
    std::string text = std::string(step) + Printed(e);
    DIAG_LOG(m_logger, LV_DEBUG, "Error: " << text);
    throw KxNetworkException("unable to " + text, 0);
  }
}

KxTcpSocket::HandshakeWait KxSSLSocket::StepHandshake() {
  if (m_handshakeDone) return HandshakeWait::kDone;
  if (!m_pCtx) throw KxNetworkException("unable to accept ssl connection", 0);
  const char* step = "create ssl session, ";
  try {
    if (!m_pSSL) {
      m_pSSL = m_pCtx->CreateConnection();
      step = "set fd, ";
      m_pSSL->SetFD(GetHandle());
      m_pSSL->SetAcceptState();
    }
    step = "accept, ";
    switch (m_pSSL->Accept()) {
      case IOResult::WantRead:
        return HandshakeWait::kRead;
      case IOResult::WantWrite:
        return HandshakeWait::kWrite;
      default:
        break;
    }
    if (ObjectMode()) {
      step = "get peer cert, ";
      kstr::owning_ptr<X509Cert> peer = m_pSSL->GetPeerCert();
      DIAG_LOG(m_logger, LV_DEBUG, "Received certificate from Peer(Client). Cert Details:\n" << peer->GetCertDetails());
    }
  } catch (const kstr::BasicException& e) {
    const std::string text = std::string(step) + Printed(e);
    DIAG_LOG(m_logger, LV_DEBUG, "Error: " << text);
    throw KxNetworkException("unable to " + text, 0);
  }
  m_handshakeDone = true;
  return HandshakeWait::kDone;
}

void KxSSLSocket::Connect(const KxInetAddress& remoteAddr) {
  KxTcpSocket::Connect(remoteAddr);
  if (m_serverName.empty()) m_serverName = AddressText(remoteAddr);
  ClientHandshake(false);
}

void KxSSLSocket::Connect(const KxInetAddress& remoteAddr, const KxTimePeriod& timeout) {
  KxTcpSocket::Connect(remoteAddr, timeout);
  if (m_serverName.empty()) m_serverName = AddressText(remoteAddr);
  ClientHandshake(true);
}

void KxSSLSocket::ClientHandshake(bool logErrors) {
  const char* step = "create ssl session, ";
  try {
    if (!m_pCtx) throw KxNetworkException("no ssl context", 0);
    m_pSSL = m_pCtx->CreateConnection();
    step = "set fd, ";
    m_pSSL->SetFD(GetHandle());
    m_pSSL->SetConnectState();
    if (!ObjectMode() && m_verifyServer) {
      // The server must prove who it is: chain to a trusted CA and the name
      // (or address) asked for.
      SSL_CTX* ctx = m_pCtx->Ptr();
      SSL* ssl = m_pSSL->Ptr();
      SSL_CTX_set_default_verify_paths(ctx);
      if (!m_trustFile.empty()) SSL_CTX_load_verify_locations(ctx, m_trustFile.c_str(), nullptr);
      SSL_set_verify(ssl, SSL_VERIFY_PEER, reinterpret_cast<SSL_verify_cb>(verifyCallback));
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, m_serverName.c_str()) != 1) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, m_serverName.c_str());
        m_pSSL->SetTLSextHostname(m_serverName);
      }
    }
    step = "connect using ssl, ";
    m_pSSL->Connect();
    step = "get peer cert, ";
    kstr::owning_ptr<X509Cert> peer = m_pSSL->GetPeerCert();
    DIAG_LOG(m_logger, LV_DEBUG, "Received certificate from Peer(Server). Cert Details:\n" << peer->GetCertDetails());
    DIAG_LOG(m_logger, LV_DEBUG, "SSL Connection using: " << m_pSSL->GetCipher());
  } catch (const kstr::BasicException& e) {
    std::string text = std::string("unable to ") + step + Printed(e);
    if (logErrors) DIAG_LOG(m_logger, LV_ERROR, "Error: " << text);
    throw KxNetworkException(text, 0);
  }
}

ssize_t KxSSLSocket::Read(char* buff, size_t bytes) {
  if (!m_pSSL) throw KxNetworkException("read failed - ssl buffer is null", 0);
  try {
    size_t got = 0;
    m_pSSL->Read(buff, bytes, got);
    return static_cast<ssize_t>(got);
  } catch (const kstr::BasicException& e) {
    DIAG_LOG(m_logger, LV_ERROR, "read failed, " << Printed(e));
    return -1;
  }
}

ssize_t KxSSLSocket::Write(const char* buff, size_t bytes) {
  if (!m_pSSL) throw KxNetworkException("write failed - ssl buffer is null", 0);
  try {
    size_t done = 0;
    m_pSSL->Write(buff, bytes, done);
    return static_cast<ssize_t>(done);
  } catch (const kstr::BasicException& e) {
    DIAG_LOG(m_logger, LV_ERROR, "write failed, " << Printed(e));
    return -1;
  }
}

ssize_t KxSSLSocket::Read(char* buff, size_t bytes, const KxTimePeriod& timeout) {
  return TimedIO(buff, nullptr, bytes, timeout);
}

ssize_t KxSSLSocket::Write(const char* buff, size_t bytes, const KxTimePeriod& timeout) {
  return TimedIO(nullptr, buff, bytes, timeout);
}

ssize_t KxSSLSocket::TimedIO(char* readBuff, const char* writeBuff, size_t bytes, const KxTimePeriod& timeout) {
  const bool reading = readBuff != nullptr;
  if (!m_pSSL) return -1;
  const int fd = GetHandle();
  KxSelect readers;
  readers.AddReader(fd);
  KxSelect writers;
  writers.AddWriter(fd);
  const bool wasNonBlocking = GetNonBlockingMode();
  SetNonBlockingMode(true);

  ssize_t result = -1;
  try {
    for (;;) {
      size_t moved = 0;
      IOResult::Type r =
          reading ? m_pSSL->Read(readBuff, bytes, moved) : m_pSSL->Write(writeBuff, bytes, moved);
      if (r == IOResult::Success) {
        result = static_cast<ssize_t>(moved);
        break;
      }
      KxSelect& wait = r == IOResult::WantRead ? readers : writers;
      int ready = wait.Select(timeout, true);
      if (ready > 0) continue;
      if (ready == 0)
        DIAG_LOG(m_logger, LV_DEBUG,
                 "Timed out on " << (reading ? "SSL_read" : "SSL_write") << ", timeout is " << timeout.MilliSeconds()
                                 << " milliseconds");
      break;
    }
  } catch (const kstr::BasicException& e) {
    DIAG_LOG(m_logger, LV_ERROR, (reading ? "Read error, " : "Write error, ") << Printed(e));
    result = -1;
  }
  SetNonBlockingMode(wasNonBlocking);
  return result;
}

KxErrorCode KxSSLSocket::Shutdown(int how) {
  if (m_pSSL && !(SSL_get_shutdown(m_pSSL->Ptr()) & SSL_SENT_SHUTDOWN)) {
    try {
      bool final = false;
      m_pSSL->Shutdown(final, false);
    } catch (const kstr::BasicException& e) {
      DIAG_LOG(m_logger, LV_ERROR, "shutdown error:" << Printed(e));
    }
  }
  return KxSocket::Shutdown(how);
}

int KxSSLSocket::VerifyPeerCert(X509Cert& PeerCert) {
  const std::string peerIssuer = PeerCert.GetIssuerName().GetOneLine();
  const size_t count = m_pCACerts ? m_pCACerts->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    X509Cert* ca = (*m_pCACerts)[i];
    const std::string local = ca->GetSubjectName().GetOneLine();
    if (local != peerIssuer) {
      DIAG_LOG(m_logger, LV_ERROR,
               "Failing SSL Verification.  Received certificate could not find valid issuer. PeerIssuer : "
                   << peerIssuer << "  local issuer: " << local);
      continue;
    }
    try {
      ca->Verify(PeerCert);
      if (PeerCert.GetNotBefore().CompareWithNow() > 0) {
        DIAG_LOG(m_logger, LV_ERROR, "Failing SSL Verification.  Received certificate with bad not-before.");
        return 0;
      }
      if (PeerCert.GetNotAfter().CompareWithNow() <= 0) {
        DIAG_LOG(m_logger, LV_ERROR, "Failing SSL Verification.  Received certificate with bad not-after.");
        return 0;
      }
      return 1;
    } catch (const kstr::BasicException&) {
      DIAG_LOG(m_logger, LV_ERROR, "Failing SSL Verification.  The certificate failed to be verified by the key.");
    }
  }
  DIAG_LOG(m_logger, LV_ERROR,
           "Failing SSL Verification.  Received certificate either could not find valid issuer or failed to be "
           "verified by the key.");
  return 0;
}

int verifyCallback(int ok, kstr::Crypto::X509StoreContext* pCtx) {
  kstr::diag::KxLogger logger(kLoggerName);
  X509_STORE_CTX* ctx = pCtx->Ptr();
  X509* current = X509_STORE_CTX_get_current_cert(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (logger.isEnabled(LV_ERROR)) {
    std::string details = current ? reinterpret_cast<kstr::Crypto::X509Cert*>(current)->GetCertDetails() : "";
    DIAG_LOG(logger, LV_ERROR,
             "Certificate received from peer has errors. Cert Details:\n"
                 << details << "\n"
                 << "Depth = " << depth << "\n"
                 << "Error = " << error);
  }
  if (!ok) {
    switch (error) {
      case X509_V_ERR_CERT_NOT_YET_VALID:
      case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        DIAG_LOG(logger, LV_ERROR,
                 "Failing SSL connection.  Received cert with invalid not-before.  Check system time.");
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        DIAG_LOG(logger, LV_ERROR,
                 "Failing SSL connection.  Received cert with invalid not-after.  Check system time.");
        break;
      default:
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && current) {
          std::string issuer;
          BIO* bio = BIO_new(BIO_s_mem());
          if (bio) {
            X509_NAME_print_ex(bio, X509_get_issuer_name(current), 0, 0x1110317UL);
            char* data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            issuer.assign(data, static_cast<size_t>(len));
            BIO_free(bio);
          }
          DIAG_LOG(logger, LV_ERROR, "Failing SSL connection.  Unable to get Issuer certificate. Issuer: " << issuer);
        } else {
          DIAG_LOG(logger, LV_ERROR,
                   "Error in cert negotiation.  Error = " << error << " " << X509_verify_cert_error_string(error));
        }
    }
  }
  return ok;
}

int certVerifyCallback(kstr::Crypto::X509StoreContext* pCtx, void* arg) {
  return static_cast<KxSSLSocket*>(arg)->VerifyPeerCert(pCtx->GetCertificate());
}
