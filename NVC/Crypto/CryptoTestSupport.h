#ifndef KSTR_CRYPTO_CRYPTOTESTSUPPORT_H
#define KSTR_CRYPTO_CRYPTOTESTSUPPORT_H

// Helpers shared by the crypto library's tests (test binary only).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "EVPKey.h"
#include "Password.h"
#include "SSLConnection.h"
#include "SSLContext.h"
#include "X509Cert.h"

namespace cryptotest {

// A password holding `plain`.
kstr::Password MakePassword(const std::string& plain);

// A new P-384 key (fast to make, unlike RSA under the sanitizers).
kstr::owning_ptr<kstr::Crypto::EVPKey> MakeKey();

// A version-3 certificate for `key` with subject CN=cn, valid for a day,
// signed by issuerKey with issuer name issuerCert's subject (self-signed
// when both are null). sanConf: a subjectAltName text or "".
kstr::owning_ptr<kstr::Crypto::X509Cert> MakeCert(const kstr::Crypto::EVPKey& key, const std::string& cn,
                                                  const kstr::Crypto::X509Cert* issuerCert = nullptr,
                                                  const kstr::Crypto::EVPKey* issuerKey = nullptr,
                                                  const std::string& sanConf = "");

// Two connected, non-blocking stream sockets; closed at the end unless
// released (Close(i) closes one early).
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  int operator[](int i) const { return m_fd[i]; }
  void Close(int i);

 private:
  int m_fd[2];
};

// Drives Accept on `server` and Connect on `client` in turn until both
// succeed; throws what they throw. Bounded number of rounds.
void Handshake(kstr::Crypto::SSLConnection& server, kstr::Crypto::SSLConnection& client);

// A child process running argv, its stdout readable through a pipe. Killed
// and reaped (bounded) at the end.
class ChildProcess {
 public:
  // stdinText: written to the child's standard input, which is then closed
  // unless keepStdinOpen.
  ChildProcess(const std::vector<std::string>& argv, const std::string& dir, const std::string& stdinText,
               bool keepStdinOpen = false);
  ~ChildProcess();
  // Reads stdout until a line containing `text` has arrived or timeoutMs
  // passed; returns the output read so far (empty when not found).
  std::string WaitForOutput(const std::string& text, int timeoutMs);
  // Waits up to timeoutMs for the child to exit; its status or -1.
  int Wait(int timeoutMs);

 private:
  pid_t m_pid;
  int m_out;
  int m_in;
  std::string m_output;
  bool m_reaped;
};

// Runs `body` in a re-executed copy of this test binary, where OpenSSL has
// not been set up yet; passes when body returns "" (else the text is the
// failure).
void ExpectInFreshProcess(const std::function<std::string()>& body);

}  // namespace cryptotest

#endif
