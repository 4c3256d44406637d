#ifndef KXSSLSOCKET_H
#define KXSSLSOCKET_H

#include <string>

#include "KxLogger.h"
#include "KxTcpSocket.h"
#include "SSLConnection.h"
#include "SSLContext.h"
#include "StackOf.h"
#include "owning_ptr.h"

// A TCP socket that speaks TLS 1.2 (cipher list "TLSv1.2+ECDSA:AES256-SHA256")
// through the crypto wrapper library. Each socket builds and owns its own
// context at construction, from one of two sources:
// - file mode: a PEM key file and a PEM certificate chain file. Servers ask
//   for no client certificate. Clients verify the server's chain (system
//   trust plus SetTrustFile) and its name (SetServerName, else the address
//   connected to) unless SetVerifyServer(false).
// - object mode: certificate, CA stack and key lent by the caller (all three
//   set; they must outlive the socket). The peer must present a certificate
//   issued by one of the CA certificates, checked by VerifyPeerCert.
//
// Failures: construction throws KxNetworkException when the context,
// certificate or key cannot be set up (the validating constructor only
// records problems in ErrMsg()); handshakes throw KxNetworkException; reads
// and writes report -1. Every certificate problem is an error record of the
// logger "NVC.Network.Network.KxSSLSocket".
//
// One thread at a time; accepted by a server thread, then handed to the
// worker that runs AcceptSocket and the request.
class KxSSLSocket : public KxTcpSocket {
 public:
  typedef kstr::Crypto::X509Cert X509Cert;
  typedef kstr::Crypto::StackOf_X509Cert StackOf_X509Cert;
  typedef kstr::Crypto::EVPKey EVPKey;

  // Files "./key.pem" and "./cert.pem".
  KxSSLSocket();
  KxSSLSocket(X509Cert* pCert, StackOf_X509Cert* pCACerts, EVPKey* pKey);
  // `realSocket` false makes a validating object that never carries
  // traffic: it only checks the files (ErrMsg() tells the outcome).
  KxSSLSocket(const std::string& key, const std::string& cert, bool realSocket);
  // No certificate source: fails with the missing-file error.
  KxSSLSocket(const KxInetAddress& inetAddr, bool reuseAddr);
  KxSSLSocket(X509Cert* pCert, StackOf_X509Cert* pCACerts, EVPKey* pKey, const KxInetAddress& inetAddr,
              bool reuseAddr);
  ~KxSSLSocket() override;

  // Builds the context (see the class comment).
  void Init();
  // Frees the connection (marked shut down, nothing sent) and the context.
  void Uninit();
  void CloseForce() override;

  // The server handshake on an accepted descriptor. A handshake that stalls
  // 15 s on one receive or send is handed on unfinished (it completes in the
  // first read or write) unless verification already failed.
  void AcceptSocket() override;
  // The server handshake without waiting: the socket must be non-blocking.
  // Once it is done, AcceptSocket returns at once.
  HandshakeWait StepHandshake() override;
  using KxTcpSocket::Accept;

  // TCP connect (the time-out bounds only that), then the client handshake.
  void Connect(const KxInetAddress& remoteAddr) override;
  void Connect(const KxInetAddress& remoteAddr, const KxTimePeriod& timeout) override;

  using KxTcpSocket::Read;
  using KxTcpSocket::Write;
  // One TLS read / write: the count (0 for a closed peer or a read that would
  // block), -1 on a failure; throw only without a connection.
  ssize_t Read(char* buff, size_t bytes) override;
  ssize_t Write(const char* buff, size_t bytes) override;
  // Wait up to `timeout` per wait (zero: without limit) in non-blocking mode,
  // then restore the mode: the count, 0 at the peer's close-notify, -1 on a
  // time-out or failure.
  ssize_t Read(char* buff, size_t bytes, const KxTimePeriod& timeout) override;
  ssize_t Write(const char* buff, size_t bytes, const KxTimePeriod& timeout) override;
  // Sends close-notify once (when connected), then shutdown(2).
  KxErrorCode Shutdown(int how) override;

  // Client side, file mode: whether the server's chain and name are checked
  // (on by default), the name expected (also sent as SNI; empty: the address
  // connected to) and a PEM file of extra trusted CA certificates.
  void SetVerifyServer(bool verify) { m_verifyServer = verify; }
  void SetServerName(const std::string& name) { m_serverName = name; }
  void SetTrustFile(const std::string& caFile) { m_trustFile = caFile; }

  // Object mode: 1 when one of the CA certificates issued `PeerCert` and it
  // is within its validity, else 0 (with an error record).
  int VerifyPeerCert(X509Cert& PeerCert);
  const std::string& ErrMsg() const { return m_errMsg; }
  void ErrSaveAndSecurityLog(const std::string& errMsg);
  // SO_RCVTIMEO and SO_SNDTIMEO of `sd` in whole seconds (0 removes them).
  bool setSocketTimeout(int sd, int seconds);
  bool setCertificateAndKey();
  void VerifyCertAndKey();

 private:
  bool ObjectMode() const { return m_pCompCert && m_pCACerts && m_pKey; }
  void ClientHandshake(bool logErrors);
  ssize_t TimedIO(char* readBuff, const char* writeBuff, size_t bytes, const KxTimePeriod& timeout);

  kstr::owning_ptr<kstr::Crypto::SSLContext> m_pCtx;
  kstr::owning_ptr<kstr::Crypto::SSLConnection> m_pSSL;
  bool m_handshakeDone = false;  // by StepHandshake
  X509Cert* m_pCompCert = nullptr;
  StackOf_X509Cert* m_pCACerts = nullptr;
  EVPKey* m_pKey = nullptr;
  std::string m_keyLoc;
  std::string m_certLoc;
  std::string m_errMsg;
  bool m_verifyServer = true;
  std::string m_serverName;
  std::string m_trustFile;
  kstr::diag::KxLogger m_logger;
};

// OpenSSL's per-certificate callback: logs what it sees, keeps the verdict.
int verifyCallback(int ok, kstr::Crypto::X509StoreContext* pCtx);
// Object-mode chain check: VerifyPeerCert of the socket `arg`.
int certVerifyCallback(kstr::Crypto::X509StoreContext* pCtx, void* arg);

#endif
