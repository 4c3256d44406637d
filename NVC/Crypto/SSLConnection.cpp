/*
 * Runs a TLS connection over a caller's socket and turns OpenSSL's results into success, wait or
 * exception. SetFD installs a custom socket BIO, and the accept or connect role is set on the same
 * SSL object. Each I/O call clears errno, makes one OpenSSL call and saves errno at once; results
 * that are not plain success go to HandleIOError, apart from some that Shutdown settles itself.
 * The BIO's retry flags are what let OpenSSL report that it wants to read or write.
 */
#include "SSLConnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string>
#include <cstdint>

#include "BasicException.h"
#include "ErrorStackCleanup.h"

void kstr::Delete<kstr::Crypto::SSLConnection>::operator()(kstr::Crypto::SSLConnection* p) const {
  SSL_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

namespace {

const int kEPIPE = 32;

// OpenSSL takes int lengths. A request of 3000000000 bytes becomes 2147483647, so callers must go
// by the count returned, not the count asked for.
int ClampLength(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// OpenSSL 3 reports an end of stream without close-notify as a protocol
// error; earlier versions (and the callers) see a system-call error with
// nothing queued.
bool IsUnexpectedEof() {
  // Peeks only, so that any other error stays queued for HandleIOError to throw.
  const unsigned long code = ERR_peek_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// A socket BIO whose writes pass MSG_NOSIGNAL: a peer that has gone makes
// a write fail with EPIPE instead of raising SIGPIPE in a program that does
// not ignore it. Otherwise it behaves as OpenSSL's socket BIO: the
// descriptor is not closed, retries and end of stream are flagged alike.
int NoSignalFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int NoSignalWrite(BIO* b, const char* in, int length) {
  errno = 0;
  const int r = static_cast<int>(::send(NoSignalFd(b), in, static_cast<std::size_t>(length), MSG_NOSIGNAL));
  // Flags from an earlier call must go first, or a hard failure now would still look like a retry.
  BIO_clear_retry_flags(b);
  if (r <= 0 && BIO_sock_should_retry(r)) BIO_set_retry_write(b);
  return r;
}

int NoSignalRead(BIO* b, char* out, int length) {
  if (!out) return 0;
  errno = 0;
  const int r = static_cast<int>(::recv(NoSignalFd(b), out, static_cast<std::size_t>(length), 0));
  BIO_clear_retry_flags(b);
  if (r <= 0) {
    if (BIO_sock_should_retry(r)) {
      BIO_set_retry_read(b);
    } else if (r == 0) {
      // Remembered for BIO_CTRL_EOF below, which is how OpenSSL tells an end of stream from an
      // error.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
  }
  return r;
}

int NoSignalPuts(BIO* b, const char* text) {
  return NoSignalWrite(b, text, ClampLength(std::char_traits<char>::length(text)));
}

long NoSignalCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // The descriptor itself is stored in the data pointer, with nothing allocated; NoSignalFd
      // casts it back.
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_shutdown(b, static_cast<int>(num));
      // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(b)) return -1;
      if (ptr) *static_cast<int*>(ptr) = NoSignalFd(b);
      return NoSignalFd(b);
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_CTRL_DUP:
    // Nothing is buffered here, so a flush has succeeded already; the default 0 would report it as
    // failed.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

// Created once; lives as long as the process.
const BIO_METHOD* NoSignalSocketMethod() {
  // Initialisation of a local static is thread-safe, so concurrent first calls build one method.
  // If allocation fails the result is null, which SetFD turns into an exception.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (!m) return m;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, NoSignalRead);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_ctrl(m, NoSignalCtrl);
    return m;
  }();
  return method;
}

}  // namespace

void SSLConnection::SetFD(int fd) {
  ErrorStackCleanup cleanup;
  const BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  Test(bio);
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // The SSL takes over the BIO; passing the same one for both directions uses up a single
  // reference, so it must not be freed here.
  SSL_set_bio(Ptr(), bio, bio);
}

void SSLConnection::SetAcceptState() { SSL_set_accept_state(Ptr()); }

void SSLConnection::SetConnectState() { SSL_set_connect_state(Ptr()); }

void SSLConnection::SetShutdownState(int mode) { SSL_set_shutdown(Ptr(), mode); }

void SSLConnection::SetTLSextHostname(const std::string& hostname) {
  SSL_set_tlsext_host_name(Ptr(), hostname.c_str());
}

owning_ptr<X509Cert> SSLConnection::GetPeerCert() {
  ErrorStackCleanup cleanup;
  // The get1 call adds a reference, which the returned handle releases.
  return Own<X509Cert>(Test(SSL_get1_peer_certificate(Ptr())));
}

int SSLConnection::GetVerifyResult() { return static_cast<int>(SSL_get_verify_result(Ptr())); }

// With no cipher negotiated yet, OpenSSL gives the name "(NONE)".
const char* SSLConnection::GetCipher() { return SSL_CIPHER_get_name(SSL_get_current_cipher(Ptr())); }

SSLConnection::IOResult::Type SSLConnection::Accept() { return Handshake(SSL_accept, "SSL_accept"); }

SSLConnection::IOResult::Type SSLConnection::Connect() { return Handshake(SSL_connect, "SSL_connect"); }

SSLConnection::IOResult::Type SSLConnection::Handshake(int (*step)(SSL*), const char* api) {
  ErrorStackCleanup cleanup;
  errno = 0;  // the captured errno must be this call's
  const int r = step(Ptr());
  // Saved before SSL_get_error or other calls can change errno.
  const int sysErr = GetSysErr();
  if (r == 1) return IOResult::Success;
  return HandleIOError(r, sysErr, false, api);
}

SSLConnection::IOResult::Type SSLConnection::Read(void* buf, std::size_t num, std::size_t& read) {
  ErrorStackCleanup cleanup;
  errno = 0;  // the captured errno must be this call's
  const int r = SSL_read(Ptr(), buf, ClampLength(num));
  const int sysErr = GetSysErr();
  if (r > 0) {
    read = static_cast<std::size_t>(r);
    return IOResult::Success;
  }
  read = 0;
  // Passing true makes a closed stream return Success with read at 0; the handshake and Write pass
  // false and throw instead.
  return HandleIOError(r, sysErr, true, "SSL_read");
}

SSLConnection::IOResult::Type SSLConnection::Write(const void* buf, std::size_t num, std::size_t& written) {
  ErrorStackCleanup cleanup;
  errno = 0;  // the captured errno must be this call's
  const int r = SSL_write(Ptr(), buf, ClampLength(num));
  const int sysErr = GetSysErr();
  if (r > 0) {
    written = static_cast<std::size_t>(r);
    return IOResult::Success;
  }
  written = 0;
  return HandleIOError(r, sysErr, false, "SSL_write");
}

SSLConnection::IOResult::Type SSLConnection::Shutdown(bool& final, bool second) {
  ErrorStackCleanup cleanup;
  errno = 0;
  const int r = SSL_shutdown(Ptr());
  const int sysErr = GetSysErr();
  if (r == 1) {
    final = true;
    return IOResult::Success;
  }
  // Zero means close-notify was sent but the peer's has not arrived; the caller may call again to
  // wait for it.
  if (r == 0) {
    final = false;
    return IOResult::Success;
  }
  const int e = SSL_get_error(Ptr(), r);
  if (e == SSL_ERROR_SYSCALL && sysErr == 0) {
    final = false;
    return IOResult::Success;
  }
  // A reset connection gives -1 with errno set: the second call reports it closed, while the first
  // goes on to HandleIOError and throws.
  if (second && e == SSL_ERROR_SYSCALL) {
    final = true;
    return IOResult::Success;
  }
  return HandleIOError(r, sysErr, false, "SSL_shutdown");
}

bool SSLConnection::InInit() { return SSL_in_init(Ptr()) != 0; }

int SSLConnection::GetSysErr() { return errno; }

void SSLConnection::ThrowSysErr(int code, const char* api) { throw kstr::SysException(api, code); }

SSLConnection::IOResult::Type SSLConnection::HandleIOError(int res, int sys_err, bool allow_zero_return,
                                                          const char* api) {
  // SSL_get_error also looks at this thread's error queue, so it must run on the same thread,
  // before other OpenSSL calls.
  int kind = SSL_get_error(Ptr(), res);
  if (kind == SSL_ERROR_SSL && IsUnexpectedEof()) {
    ERR_clear_error();
    kind = SSL_ERROR_SYSCALL;
    // Recast as a system-call end of stream. In Read this ends as Success with 0 bytes; in Write,
    // with errno 0, it ends as EPIPE.
    res = 0;
  }
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      if (allow_zero_return) return IOResult::Success;
      throw kstr::SysException("SSLConnection::HandleIOError", kEPIPE);
    case SSL_ERROR_WANT_READ:
      return IOResult::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return IOResult::WantWrite;
    case SSL_ERROR_SSL:
      Exception::ThrowFromLastError();
    case SSL_ERROR_SYSCALL: {
      // This removes the code from the queue, so it is handed to the throw explicitly.
      const unsigned long code = ERR_get_error();
      if (code != 0) Exception::ThrowFromLastError(code);
      if (res == 0 && allow_zero_return) return IOResult::Success;
      if ((res == 0 || res == -1) && sys_err != 0) ThrowSysErr(sys_err, api);
      throw kstr::SysException("SSLConnection::HandleIOError", kEPIPE);
    }
    default:
      throw kstr::AssertionFailure("SSLConnection::HandleIOError: unexpected SSL_get_error kind " +
                                   std::to_string(kind));
  }
}

}  // namespace Crypto
}  // namespace kstr
