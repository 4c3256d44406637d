#ifndef KSTR_CRYPTO_SSLCONNECTION_H
#define KSTR_CRYPTO_SSLCONNECTION_H

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "PtrWrapper.h"
#include "X509Cert.h"

namespace kstr {
namespace Crypto {
class SSLConnection;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(SSLConnection)

namespace kstr {
namespace Crypto {

// Handle over a TLS connection (SSL); freed with SSL_free. It does not own
// its socket descriptor. One thread at a time.
//
// Accept, Connect, Read, Write and Shutdown reduce OpenSSL's result to
// Success, WantRead or WantWrite (wait for the descriptor and repeat the
// same call); anything else throws: Exception for TLS failures,
// kstr::SysException naming the OpenSSL call with errno for transport
// failures, or named "SSLConnection::HandleIOError" with EPIPE (32) when
// no system error is known.
class SSLConnection : public PtrWrapper<SSL> {
 public:
  struct IOResult {
    enum Type { Success = 0, WantRead = 1, WantWrite = 2 };
  };

  // Reads and writes the socket `fd`, which stays open; a write to a peer
  // that has gone fails with EPIPE and never raises SIGPIPE.
  void SetFD(int fd);
  void SetAcceptState();
  void SetConnectState();
  // OpenSSL's bits: 1 close-notify sent, 2 received.
  void SetShutdownState(int mode);
  // The server name sent in the client hello.
  void SetTLSextHostname(const std::string& hostname);
  // The peer's certificate (owned); none throws.
  owning_ptr<X509Cert> GetPeerCert();
  // 0 when the peer passed verification, else an X.509 error number.
  int GetVerifyResult();
  // The negotiated cipher's name.
  const char* GetCipher();

  IOResult::Type Accept();
  IOResult::Type Connect();
  // Success with read == 0 means the peer has closed.
  IOResult::Type Read(void* buf, std::size_t num, std::size_t& read);
  // May write less than num (partial writes).
  IOResult::Type Write(const void* buf, std::size_t num, std::size_t& written);
  // Sends close-notify. final: the peer's close-notify has arrived too.
  // On the second (waiting) shutdown a dropped connection counts as closed.
  IOResult::Type Shutdown(bool& final, bool second);
  // True during a handshake, and once a failure has ended the connection (a
  // peer that left without close-notify included): Shutdown then fails.
  bool InInit();

  int GetSysErr();
  [[noreturn]] void ThrowSysErr(int code, const char* api);
  IOResult::Type HandleIOError(int res, int sys_err, bool allow_zero_return, const char* api);

 private:
  // One SSL_accept or SSL_connect step.
  IOResult::Type Handshake(int (*step)(SSL*), const char* api);
};

}  // namespace Crypto
}  // namespace kstr

#endif
