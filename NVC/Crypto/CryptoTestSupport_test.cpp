/*
 * Builds what the crypto tests run on: keys and certificates made in memory, connected sockets, a
 * handshake driven from one thread, child processes, and test bodies run in a fresh process. A
 * certificate can be signed by an earlier one to form a chain. The sockets and the child's output
 * are non-blocking, so Handshake and WaitForOutput wait in bounded loops, and a stall ends in an
 * exception or an empty result. SocketPair and ChildProcess both ignore SIGPIPE for the whole
 * process.
 */
#include "CryptoTestSupport.h"

#include <fcntl.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "ECKey.h"
#include "RawBigNum.h"

namespace cryptotest {

using namespace kstr::Crypto;

kstr::Password MakePassword(const std::string& plain) {
  kstr::Password pwd;
  for (char c : plain) pwd.append(c);
  return pwd;
}

kstr::owning_ptr<EVPKey> MakeKey() { return EVPKey::CreateFrom(ECKey::Generate(0)); }

kstr::owning_ptr<X509Cert> MakeCert(const EVPKey& key, const std::string& cn, const X509Cert* issuerCert,
                                    const EVPKey* issuerKey, const std::string& sanConf) {
  // Shared by all calls so that certificates get different serial numbers; it is raised before
  // use, so the first one is 2.
  static long serial = 1;
  kstr::owning_ptr<X509Cert> cert = X509Cert::Create();
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  cert->SetVersion(2);
  BigNum sn(RawBigNum::Create());
  sn->Set(static_cast<unsigned long>(++serial));
  cert->GetSerialNumber().Set(sn);
  // Starts an hour back, so the certificate is already valid when used at once.
  cert->GetNotBefore().AdjustFromNow(-3600);
  cert->GetNotAfter().AdjustFromNow(86400);
  cert->SetPubKey(key);
  cert->GetSubjectName().AddEntryByNID(NID_commonName, MBSTRING_ASC, cn.c_str(), -1, -1, 0);
  // The subject must be filled in before this, because a self-signed certificate takes it as its
  // issuer name.
  cert->SetIssuerName(issuerCert ? issuerCert->GetSubjectName() : cert->GetSubjectName());
  if (!sanConf.empty()) {
    cert->AddExtension(*X509Extension::CreateV3ConfNID(nullptr, nullptr, NID_subject_alt_name, sanConf.c_str()),
                       -1);
  }
  // Signing comes last because the signature covers the fields set above.
  cert->Sign(issuerKey ? *issuerKey : key, *EVPMessageDigest::CreateSHA256());
  return cert;
}

SocketPair::SocketPair() {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd) != 0) throw std::runtime_error("socketpair failed");
  for (int fd : m_fd) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A write to a closed peer must fail with EPIPE, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
}

SocketPair::~SocketPair() {
  Close(0);
  Close(1);
}

void SocketPair::Close(int i) {
  if (m_fd[i] >= 0) ::close(m_fd[i]);
  // Marks the slot closed, so the destructor does not close a descriptor number that has since
  // been reused.
  m_fd[i] = -1;
}

void Handshake(SSLConnection& server, SSLConnection& client) {
  bool serverDone = false;
  bool clientDone = false;
  // Each side needs the other's messages to go on, so they take turns; a side that has finished is
  // not called again.
  for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
    if (!clientDone) clientDone = client.Connect() == SSLConnection::IOResult::Success;
    if (!serverDone) serverDone = server.Accept() == SSLConnection::IOResult::Success;
  }
  if (!(serverDone && clientDone)) throw std::runtime_error("handshake did not complete");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& dir,
                           const std::string& stdinText, bool keepStdinOpen)
    : m_pid(-1), m_out(-1), m_in(-1), m_reaped(false) {
  int out[2];
  int in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork so that the child need not allocate; execvp needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    // Exit codes 126 and 127 follow the shell's convention, and _exit skips the exit handlers and
    // stream buffers copied from the parent.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  m_out = out[0];
  m_in = in[1];
  ::fcntl(m_out, F_SETFL, ::fcntl(m_out, F_GETFL) | O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  if (!stdinText.empty() && ::write(m_in, stdinText.data(), stdinText.size()) < 0) {
    std::cerr << "could not write to the child\n";
  }
  // Closing the pipe gives the child end of input, which a program reading to the end waits for.
  if (!keepStdinOpen) {
    ::close(m_in);
    m_in = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (m_in >= 0) ::close(m_in);
  if (!m_reaped && m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    // The child gets about two seconds to end after SIGTERM; SIGKILL cannot be ignored, so the
    // blocking waitpid can follow it.
    if (Wait(2000) == -1) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  if (m_out >= 0) ::close(m_out);
}

std::string ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches all output gathered so far, so text split over two reads, or read by an earlier call,
  // is found.
  while (m_output.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    pollfd p = {m_out, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n > 0) {
      m_output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return m_output.find(text) == std::string::npos ? std::string() : m_output;
    }
  }
  return m_output;
}

int ChildProcess::Wait(int timeoutMs) {
  if (m_reaped) return 0;
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs. The status handed back is the raw wait status,
    // not the exit code.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ExpectInFreshProcess(const std::function<std::string()>& body) {
  // In this style the test binary is executed anew for the child instead of only forked, so the
  // body starts without OpenSSL state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure;
        try {
          failure = body();
        } catch (const std::exception& e) {
          failure = std::string("exception: ") + e.what();
        }
        if (!failure.empty()) std::cerr << "FAILED: " << failure << std::endl;
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace cryptotest
