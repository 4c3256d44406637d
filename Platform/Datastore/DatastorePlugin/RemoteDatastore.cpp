/*
 * Turns datastore calls into HTTP requests to a broker over TLS and the answers back into values.
 * A method writes its arguments into a Payload, hands the bytes to Call and reads the result from
 * an Answer. Call takes the thread's kept connection out of m_registry, or makes one with Connect,
 * and puts it back after a good answer. Waits on the socket are bounded by WaitLeft and stand
 * under a WaitingOn, through which another thread can end them. Threads share the slot table, the
 * stop flag and the registry; ThreadExit removes a thread's kept connection when it ends.
 */
#include "RemoteDatastore.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>

#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "CallAnswer.h"
#include "CallDeadline.h"
#include "CommException.h"
#include "DBException.h"
#include "DataInputStream.h"
#include "DataOutputStream.h"
#include "ServerException.h"
#include "SoapNamespace.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace {

// How long one answer may take before the call fails; once the process
// stops (InterruptWaitingCalls), the short bound.
constexpr int kAnswerTimeoutSeconds = 120;
constexpr int kStoppingAnswerTimeoutSeconds = 1;
// Set by InterruptWaitingCalls and cleared by ResumeCalls. It is read when a wait is set up, so a
// change does not alter the time-out of a wait already under way.
std::atomic<bool> g_stopping{false};

int AnswerTimeoutSeconds() { return g_stopping.load() ? kStoppingAnswerTimeoutSeconds : kAnswerTimeoutSeconds; }

// Why a wait ended without the broker: the usual time-out or the calling
// thread's CallDeadline.
std::string NoAnswerText() {
  // Under a CallDeadline the text names its whole bound, not the time that was left. The cast
  // rounds down: 1500 ms reads as 1 s.
  const std::optional<CallDeadline::Limit> limit = CallDeadline::Current();
  const long long seconds =
      limit ? std::chrono::duration_cast<std::chrono::seconds>(limit->bound).count() : AnswerTimeoutSeconds();
  return "no answer from the policy broker within " + std::to_string(seconds) + " s";
}

// What the next wait may take: the usual time-out, or less under a
// CallDeadline, which throws CommException once it has passed.
std::chrono::microseconds WaitLeft() {
  // Starts from the usual time-out and takes the smaller value: with 120 s usual and 500 ms left
  // to the deadline, the wait gets 500 ms. The result is always above zero.
  std::chrono::microseconds left = std::chrono::seconds(AnswerTimeoutSeconds());
  if (const std::optional<CallDeadline::Limit> limit = CallDeadline::Current()) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::microseconds>(limit->end - CallDeadline::Clock::now());
    if (remaining.count() <= 0) throw CommException(NoAnswerText());
    left = std::min(left, remaining);
  }
  return left;
}

// Sets the socket's send and receive time-outs to WaitLeft().
void LimitWaits(int fd) {
  // WaitLeft never gives zero, which matters here: a zero timeval would switch the socket's
  // time-out off. 1500000 microseconds become 1 s and 500000 microseconds.
  const std::chrono::microseconds left = WaitLeft();
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Empties OpenSSL's error queue of the calling thread and joins the entries, so a second call
// right after finds "no detail".
std::string OpenSslError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("no detail") : text;
}

// The high half of the byte comes first: 0x2A gives "2A". It is the counterpart of the hex
// decoding in ParseCallEnvelope.
std::string HexOf(const std::vector<unsigned char>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Builds a request's payload.
struct Payload {
  // The order of the members matters: the writer is built over `bytes` and the stream over the
  // writer, and members are initialised as declared.
  std::vector<unsigned char> bytes;
  ByteArrayWriter writer{bytes};
  DataOutputStream out{writer};
};

// Reads an answer's payload; DBException when it ends early.
struct Answer {
  // As in Payload, `bytes` is declared first because the reader and the stream are built on it.
  // The fields must be read in the order the broker wrote them.
  explicit Answer(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  std::vector<unsigned char> bytes;
  ByteArrayReader reader{bytes};
  DataInputStream in{reader};
};

// The client's text for a fault: the type and what it means, or the reason
// the broker gave; the broker's log has the details.
std::string FaultText(const std::string& method, std::uint32_t type, const std::string& reason) {
  if (!reason.empty()) return "the policy broker answered " + method + ": " + reason;
  // Indexed by the fault type, so entry 0 is only a filler that the range test keeps from being
  // used. Type 5 gives the BadToken text, type 9 gives "fault type 9".
  static const char* const kMeanings[] = {
      nullptr,
      "DatabaseCorruption (the broker's policy database cannot be read)",
      "InternalError (the broker failed)",
      "NoDatabase (the broker cannot reach its policy database)",
      "InvalidMethod (the broker does not know the method)",
      "BadToken (the logon is not, or no longer, valid)",
      "AccessDenied (the user may not do this)",
  };
  const std::string meaning = type >= 1 && type <= 6 ? kMeanings[type] : "fault type " + std::to_string(type);
  return "the policy broker answered " + method + " with " + meaning + "; its log says why";
}

// The socket a thread waits on in a call (connecting or reading an
// answer), for Interrupt from another thread; -1 between calls.
struct CallSlot {
  // Guards the two fields below, which the owning thread and an interrupting thread both touch.
  std::mutex mutex;
  int fd = -1;
  // Nothing here sets it back: once marked, a thread gets CommException from each later WaitingOn.
  bool interrupted = false;
};

struct CallSlots {
  // Guards the map only; each slot has its own mutex. The shared pointers let an interrupting
  // thread finish with a slot whose thread has just ended.
  std::mutex mutex;
  std::map<std::thread::id, std::shared_ptr<CallSlot>> byThread;
};

CallSlots& TheCallSlots() {
  static CallSlots* slots = new CallSlots;  // threads may end during static destruction
  return *slots;
}

// The calling thread's slot, listed while the thread lives.
class ThreadCallSlot {
 public:
  ThreadCallSlot() {
    std::lock_guard<std::mutex> lock(TheCallSlots().mutex);
    TheCallSlots().byThread[std::this_thread::get_id()] = m_slot;
  }
  // Runs at the thread's end. From then on Interrupt finds no entry for this id, and a later
  // thread given the same id registers a slot of its own.
  ~ThreadCallSlot() {
    std::lock_guard<std::mutex> lock(TheCallSlots().mutex);
    TheCallSlots().byThread.erase(std::this_thread::get_id());
  }
  CallSlot& Slot() { return *m_slot; }

 private:
  std::shared_ptr<CallSlot> m_slot = std::make_shared<CallSlot>();
};

// The thread_local is built on the first call, so this call is also what lists the thread in
// TheCallSlots.
CallSlot& MyCallSlot() {
  thread_local ThreadCallSlot slot;
  return slot.Slot();
}

const char* const kInterrupted = kClientStopsText;

// Marks `fd` as the one this thread waits on while it lives; throws
// CommException when the thread was interrupted. Destroy it before closing
// the socket: Interrupt must never touch a descriptor number used again.
class WaitingOn {
 public:
  // The test and the setting of fd happen under one lock. An interrupt therefore comes either
  // before, and is seen here, or after, and finds the descriptor to shut down; it cannot fall in
  // between.
  explicit WaitingOn(int fd) : m_slot(MyCallSlot()) {
    std::lock_guard<std::mutex> lock(m_slot.mutex);
    if (m_slot.interrupted) throw CommException(kInterrupted);
    m_slot.fd = fd;
  }
  // Waits for an interrupt that holds the lock, so after this the descriptor is no longer used by
  // another thread and may be closed.
  ~WaitingOn() {
    std::lock_guard<std::mutex> lock(m_slot.mutex);
    m_slot.fd = -1;
  }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;
  bool Interrupted() {
    std::lock_guard<std::mutex> lock(m_slot.mutex);
    return m_slot.interrupted;
  }

 private:
  CallSlot& m_slot;
};

// How often a connect under way looks whether its thread was interrupted
// (the interrupt's shutdown of the socket normally wakes it at once).
constexpr std::chrono::milliseconds kConnectPollSlice{100};

// Connects `fd` within WaitLeft(). The connect is polled, not blocking: an
// Interrupt of the calling thread ends it at once (a host that drops the
// connection requests would otherwise hold the thread for the whole
// time-out). 0, or the errno of the failure (EINPROGRESS: no answer in
// time); throws CommException when the thread is interrupted.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length) {
  // The old flags are kept to make the socket blocking again at the end. The failure paths do not
  // restore them, as Connect closes the socket then.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  // Fixed once, so the repeated polls below share one bound instead of each starting a new one.
  const auto end = std::chrono::steady_clock::now() + WaitLeft();
  {
    WaitingOn waiting(fd);
    // A connect that succeeds at once skips the polling.
    if (::connect(fd, address, length) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) return errno;  // interrupted by a signal: it goes on
      for (;;) {
        if (waiting.Interrupted()) throw CommException(kInterrupted);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The cast rounded down, so less than a millisecond left counts as time over. Connect
        // recognises this code and reports a missing answer instead of a refused connection.
        if (left.count() <= 0) return EINPROGRESS;
        pollfd p{fd, POLLOUT, 0};
        // Waits for the shorter of the time left and the slice, plus 1 ms for the part lost in
        // rounding: 30 ms left polls for 31 ms, 5 s left for 101 ms.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kConnectPollSlice).count()) + 1);
        if (ready < 0 && errno != EINTR) return errno;
        if (ready > 0) break;
      }
      // The shutdown by an interrupt also makes poll return, so this test must come before the
      // socket's error is read, or the call would fail with a misleading reason.
      if (waiting.Interrupted()) throw CommException(kInterrupted);
      // poll reports a failed connect as ready too; only SO_ERROR tells success, 0, from failure.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
      if (error != 0) return error;
    }
  }
  // The rest of the call waits in blocking reads and writes under LimitWaits.
  return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

}  // namespace

// Only creates and lists the slot. Interrupt does nothing for a thread that is not listed, so a
// thread that may be interrupted before its first call has to do this first.
void RemoteDatastore::MakeInterruptible() { MyCallSlot(); }

void RemoteDatastore::InterruptWaitingCalls() {
  // Set before the slots are visited, so that waits set up from now on take the short bound even
  // when their thread is passed over below.
  g_stopping = true;
  std::vector<std::shared_ptr<CallSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(TheCallSlots().mutex);
    // The pointers are copied and the map's mutex released before a slot is locked, so the two
    // locks are never held together and threads can still come and go.
    for (const auto& entry : TheCallSlots().byThread) slots.push_back(entry.second);
  }
  for (const std::shared_ptr<CallSlot>& slot : slots) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    // A thread that waits on no socket is not marked as interrupted. It may go on with its calls,
    // under the short time-out.
    if (slot->fd < 0) continue;
    slot->interrupted = true;
    ::shutdown(slot->fd, SHUT_RDWR);
  }
}

// Brings back the usual time-out only; a thread already marked as interrupted stays marked.
void RemoteDatastore::ResumeCalls() { g_stopping = false; }

// Ends the wait of one thread. Unlike InterruptWaitingCalls it marks the thread even between
// waits, so its next WaitingOn throws, and it leaves the stop flag alone.
void RemoteDatastore::Interrupt(std::thread::id thread) {
  std::shared_ptr<CallSlot> slot;
  {
    std::lock_guard<std::mutex> lock(TheCallSlots().mutex);
    auto it = TheCallSlots().byThread.find(thread);
    if (it == TheCallSlots().byThread.end()) return;
    slot = it->second;
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->interrupted = true;
  // Done under the slot's lock, so the owner cannot leave its WaitingOn and close the descriptor
  // in the meantime. The shutdown wakes a blocked read, write or poll; closing stays with the
  // owner.
  if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
}

namespace remote_datastore {

// Drops the ending thread's kept connection from every store it used.
class ThreadExit {
 public:
  // Notes that the calling thread keeps a connection in `registry`. It may be called after each
  // request, since a registry already noted is not added twice.
  template <class Registry>
  static void Watch(const std::shared_ptr<Registry>& registry) {
    // One object per thread, built on the first use; its destructor is the hook that runs when the
    // thread ends.
    thread_local ThreadExit exit;
    std::vector<Drop>& drops = exit.m_drops;
    // Stores gone since: nothing to drop there.
    drops.erase(std::remove_if(drops.begin(), drops.end(), [](const Drop& d) { return d.alive.expired(); }),
                drops.end());
    // Entries of vanished registries were removed just above, so an equal address means the same
    // living registry.
    for (const Drop& d : drops) {
      if (d.key == registry.get()) return;
    }
    // Weak, so that a thread which lives on does not keep the registry of a destroyed store alive;
    // the drop then finds nothing to lock and does nothing.
    std::weak_ptr<Registry> weak = registry;
    drops.push_back({registry, registry.get(), [weak] {
                       if (std::shared_ptr<Registry> r = weak.lock()) {
                         std::lock_guard<std::mutex> lock(r->mutex);
                         // Runs on the ending thread itself, from the destructor below, so the id
                         // is that of the connection's owner.
                         r->connections.erase(std::this_thread::get_id());
                       }
                     }});
  }
  ~ThreadExit() {
    for (Drop& d : m_drops) d.drop();
  }

 private:
  struct Drop {
    std::weak_ptr<void> alive;
    const void* key;  // compared only
    std::function<void()> drop;
  };
  std::vector<Drop> m_drops;
};

}  // namespace remote_datastore

class RemoteDatastore::Connection {
 public:
  // Takes over both the descriptor and the SSL object. The shared counter rises here and falls in
  // the destructor, which gives OpenConnections its number.
  Connection(int fd, SSL* ssl, std::shared_ptr<std::atomic<std::size_t>> open)
      : m_fd(fd), m_ssl(ssl), m_open(std::move(open)) {
    ++*m_open;
  }
  ~Connection() {
    --*m_open;
    if (m_ssl) {
      SSL_shutdown(m_ssl);  // one-way: no wait for the peer's
      // SSL_set_fd does not hand the descriptor over to OpenSSL, so it has to be closed
      // separately, after the SSL object that uses it.
      SSL_free(m_ssl);
    }
    ::close(m_fd);
  }
  // True when the broker closed (or sent anything, which it never does
  // unasked): this connection must not carry another request.
  bool FoundClosed() const {
    // Left-over bytes, decrypted by OpenSSL or buffered by ReadHttpAnswer, would be taken for the
    // start of the next answer.
    if (SSL_pending(m_ssl) > 0 || !m_buffered.empty()) return true;
    pollfd p{m_fd, POLLIN, 0};
    // A time-out of zero only looks and does not wait. Readable, hung up and a failed poll all
    // count as closed; the cost is just a new connection.
    return ::poll(&p, 1, 0) != 0;
  }
  bool WriteAll(const std::string& bytes) {
    // A kept connection still carries the time-outs of its last call, so they are set anew for
    // this one.
    LimitWaits(m_fd);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Old entries in the queue could otherwise be reported as the reason for this write's
      // failure.
      ERR_clear_error();
      const int n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      // Leaves the reason in OpenSSL's queue: Call either sends again or puts it into its
      // exception.
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Follows the ReadSome contract for ReadHttpAnswer: a positive count, 0 once the peer closed, or
  // an exception.
  std::size_t Read(char* p, std::size_t n) {
    // Set before each read, so that under a CallDeadline an answer arriving in many pieces gets
    // less time with each one.
    LimitWaits(m_fd);
    ERR_clear_error();
    const int r = SSL_read(m_ssl, p, static_cast<int>(n));
    if (r > 0) return static_cast<std::size_t>(r);
    const int err = SSL_get_error(m_ssl, r);
    // The peer ended the TLS session properly; the next case is a stream that ended without that
    // notice.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    // A receive time-out: OpenSSL tells it as a wish to read again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      throw CommException(NoAnswerText());
    }
    throw CommException("reading the broker's answer failed: " +
                        (err == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno)) : OpenSslError()));
  }
  std::string& Buffered() { return m_buffered; }
  int Fd() const { return m_fd; }

 private:
  int m_fd;
  SSL* m_ssl;
  std::shared_ptr<std::atomic<std::size_t>> m_open;
  // What ReadHttpAnswer read beyond an answer. It belongs to the connection and not to the call,
  // so FoundClosed can see it later.
  std::string m_buffered;
};

RemoteDatastore::RemoteDatastore(std::string host, std::uint16_t port, const std::string& trustFile)
    : m_host(std::move(host)), m_port(port), m_registry(std::make_shared<Registry>()) {
  // Comes before the TLS context is created, so there is nothing to free on this path.
  if (trustFile.empty()) {
    throw CommException(
        "no trust file for the policy broker is named ([PolicyServer] BrokerTrustFile in kestrion.ini of the working "
        "directory)");
  }
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (!m_ctx) throw CommException("TLS set-up failed: " + OpenSslError());
  // Empties the queue so that `why` lists only what went wrong with this file.
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(m_ctx, trustFile.c_str(), nullptr) != 1) {
    const std::string why = OpenSslError();
    // A constructor that throws gets no destructor call, so the context must be freed here, once
    // the error text has been taken.
    SSL_CTX_free(m_ctx);
    throw CommException("the trust file " + trustFile + " holds no usable certificate: " + why);
  }
  // Makes the handshake itself fail when the broker's certificate does not lead to one in the
  // trust file; Connect then reports the reason.
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  // The broker's own self-signed certificate in the trust file is a trust
  // anchor by itself.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(m_ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // Lets SSL_read go on by itself after a TLS record without application data. Otherwise Read
  // could get a wish to read again and report it as a time-out.
  SSL_CTX_set_mode(m_ctx, SSL_MODE_AUTO_RETRY);
}

RemoteDatastore::~RemoteDatastore() {
  {
    // Closes the connections kept for all threads. A thread that ends later finds the registry
    // gone and has nothing to drop.
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    m_registry->connections.clear();
  }
  SSL_CTX_free(m_ctx);  // each connection's SSL holds its own reference
}

std::unique_ptr<RemoteDatastore> RemoteDatastore::Create(const std::string& host, std::uint16_t port,
                                                         const std::string& trustFile) {
  std::unique_ptr<RemoteDatastore> store(new RemoteDatastore(host, port, trustFile));
  // The first call on the new store, so an unreachable or untrusted broker already fails in
  // Create. After a good answer its connection is kept for the creating thread.
  const Common::ComponentVersion version = store->GetServerSpecVersion();
  const Common::ComponentVersion::SpecDescriptor* soap = version.FindSpec("SOAP", Common::ComponentVersion::Exposed);
  const Common::ComponentVersion::SpecDescriptor* adapter =
      version.FindSpec("Adapter", Common::ComponentVersion::Exposed);
  // The version needed must lie between MinCompatible and Current. An Adapter range of 5 to 7 is
  // accepted, 6 to 7 is refused as too new and 3 to 4 as too old; a missing entry is refused too.
  if (!soap || soap->MinCompatible > 2 || soap->Current < 2 || !adapter || adapter->MinCompatible > 5 ||
      adapter->Current < 5) {
    std::ostringstream os;
    os << "the policy broker at " << host << ":" << port << " offers " << version
       << "; this client needs SOAP 2 and Adapter 5";
    throw ServerException(ServerException::InvalidMethod, os.str());
  }
  return store;
}

// Counts the connections in use by a call as well as those kept in the registry.
std::size_t RemoteDatastore::OpenConnections() const { return m_open->load(); }

// Tries the host's addresses in turn, then does the TLS handshake on the first that connects. It
// does not touch the registry; storing the connection is left to Call.
std::unique_ptr<RemoteDatastore::Connection> RemoteDatastore::Connect() {
  const std::string where = m_host + ":" + std::to_string(m_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &list);
  if (rc != 0) throw CommException("no policy broker at " + where + ": " + gai_strerror(rc));
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    try {
      // The time-outs set here stay on the socket and also bound the handshake further down.
      LimitWaits(fd);  // a connect waits as long as a send may
      lastErr = ConnectWithin(fd, a->ai_addr, a->ai_addrlen);
    } catch (...) {
      ::close(fd);
      ::freeaddrinfo(list);
      // An interrupt or a passed deadline ends the whole attempt and is not followed by the next
      // address; the socket and the list have no other owner yet.
      throw;
    }
    if (lastErr == 0) break;
    ::close(fd);
    // Marks that no address is connected so far. When the loop ends this way, lastErr holds the
    // failure of the last address tried.
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0 && lastErr == EINPROGRESS) throw CommException("the policy broker at " + where + ": " + NoAnswerText());
  if (fd < 0) throw CommException("no policy broker at " + where + ": " + std::strerror(lastErr));
  // Has small writes sent at once instead of being held back to be joined with later ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(m_ctx);
  if (!ssl) {
    ::close(fd);
    throw CommException("TLS set-up failed: " + OpenSslError());
  }
  // From here on `conn` owns the socket and the SSL object, so the exceptions below need no
  // clean-up of their own.
  auto conn = std::make_unique<Connection>(fd, ssl, m_open);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "EC");
  WaitingOn waiting(fd);  // after conn: gone before the socket closes
  ERR_clear_error();
  // The time-out test below looks at errno, which could still hold a value from an earlier call.
  errno = 0;
  const int connected = SSL_connect(ssl);
  if (connected != 1) {
    // An interrupt shows up as a broken handshake, so it is asked about before the error is
    // interpreted.
    if (waiting.Interrupted()) throw CommException(kInterrupted);
    const int err = SSL_get_error(ssl, connected);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || errno == EAGAIN || errno == EWOULDBLOCK) {
      throw CommException("the policy broker at " + where + ": " + NoAnswerText());
    }
    // Tells a rejected certificate from other handshake failures, so that the message can name the
    // trust problem.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      throw CommException("the policy broker at " + where + " is not trusted: " +
                          X509_verify_cert_error_string(verify));
    }
    throw CommException("TLS handshake with the policy broker at " + where + " failed: " + OpenSslError());
  }
  return conn;
}

// Makes one exchange: builds the request, sends it on the thread's own connection, reads the
// answer and returns its payload. Faults come out as ServerException, transport trouble as
// CommException and an answer without a result as DBException. The method name goes into the XML
// as it stands, so it must be a plain name like the fixed ones the callers pass.
std::vector<unsigned char> RemoteDatastore::Call(const std::string& method, const std::vector<unsigned char>& payload) {
  const std::string body =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"") +
      kSoapServiceNamespace + "\"><SOAP-ENV:Body><ns:Call><ns:method>" + method + "</ns:method><ns:input><ns:data>" +
      HexOf(payload) + "</ns:data></ns:input></ns:Call></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // Content-Length counts the bytes of the finished body. The request is one string, so a second
  // sending repeats it exactly.
  const std::string request = "POST / HTTP/1.1\r\nHost: " + m_host + ":" + std::to_string(m_port) +
                              "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) +
                              "\r\nAccept-Encoding: gzip, deflate\r\nSOAPAction: \"\"\r\n"
                              "Connection: keep-alive\r\n\r\n" + body;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_ptr<Connection> conn;
  {
    // Takes the connection out of the registry for the length of the call. Whatever goes wrong
    // from here on, the local pointer closes it, and a half-used connection is never found by the
    // next call.
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    auto it = m_registry->connections.find(self);
    if (it != m_registry->connections.end()) {
      conn = std::move(it->second);
      m_registry->connections.erase(it);
    }
  }
  if (conn && conn->FoundClosed()) conn.reset();
  // Remembers whether this connection was just made. Only a kept one may have been closed by the
  // broker while idle, so only that case earns a second try.
  bool fresh = !conn;
  if (!conn) conn = Connect();
  // A write waits on the broker as a read does: the thread's interrupt ends
  // it, and it fails as interrupted, not as the broker's failure.
  const auto send = [&request](Connection& c) {
    WaitingOn waiting(c.Fd());
    if (c.WriteAll(request)) return true;
    if (waiting.Interrupted()) throw CommException(kInterrupted);
    return false;
  };
  if (!send(*conn)) {
    // Nothing of a failed write can have been served whole: send it again,
    // once, on a new connection.
    if (fresh) throw CommException("sending to the policy broker failed: " + OpenSslError());
    // Replaces the kept connection that broke between FoundClosed and the write; the assignment
    // closes the old one.
    conn = Connect();
    if (!send(*conn)) throw CommException("sending to the policy broker failed: " + OpenSslError());
  }
  // Written whole: never sent again, whatever happens to the answer.
  remote::HttpAnswer answer;
  {
    WaitingOn waiting(conn->Fd());
    try {
      answer = remote::ReadHttpAnswer([&](char* p, std::size_t n) { return conn->Read(p, n); }, conn->Buffered());
    } catch (const CommException&) {
      // The shutdown looks to the reader like an early close or a failed read; the caller should
      // get the real reason.
      if (waiting.Interrupted()) throw CommException(kInterrupted);
      throw;
    }
    // A body without a length ends at the close, so an interrupt could make a cut answer look
    // complete without an exception.
    if (waiting.Interrupted()) throw CommException(kInterrupted);
  }
  remote::CallResult result;
  // Parsed before the status is looked at, because a fault that comes with a status such as 500
  // must still be reported by its type.
  const bool parsed = remote::ParseCallEnvelope(answer.body, result);
  // A fault closes the connection on the broker's side.
  if (answer.keepAlive && answer.status == 200 && parsed && !result.fault) {
    // Registered before the connection is stored, so a kept connection always has its clean-up at
    // the thread's end.
    remote_datastore::ThreadExit::Watch(m_registry);
    std::lock_guard<std::mutex> lock(m_registry->mutex);
    // The only way back into the registry. In the other cases `conn` closes the connection when
    // this function returns or throws.
    m_registry->connections[self] = std::move(conn);
  }
  // The order of the three checks decides the error: a fault says more than its HTTP status, and
  // the status more than a missing payload.
  if (parsed && result.fault) {
    throw ServerException(static_cast<ServerException::Type>(result.faultType),
                          FaultText(method, result.faultType, result.faultReason), result.faultReason);
  }
  if (answer.status != 200) {
    throw DBException("the policy broker answered " + method + " with HTTP status " + std::to_string(answer.status));
  }
  if (!parsed) throw DBException("the policy broker's answer to " + method + " holds no payload");
  // The move is needed because a member of a local object is not moved out by itself.
  return std::move(result.payload);
}

Common::ComponentVersion RemoteDatastore::GetServerSpecVersion() {
  Answer a(Call("GetServerSpecVersion", {}));
  return Common::ComponentVersion(a.in);
}

AuthToken RemoteDatastore::Logon(const utf8_string& name, const Password& password, PropertyBag& props) {
  Payload p;
  p.out << name << password;
  Answer a(Call("Logon", p.bytes));
  // The token precedes the bag in the answer, so it must be read first. `props` is assigned only
  // after a successful call and keeps its content when one throws.
  AuthToken token(a.in);
  props = PropertyBag(a.in);
  return token;
}

AuthToken RemoteDatastore::LogonAs(const utf8_string& name, const Password& password, PropertyBag& props) {
  Payload p;
  // Here the bag goes both ways: its content is sent with the logon and then replaced by the one
  // in the answer.
  p.out << name << password << props;
  Answer a(Call("LogonAs", p.bytes));
  AuthToken token(a.in);
  props = PropertyBag(a.in);
  return token;
}

void RemoteDatastore::Logoff(const AuthToken& token) {
  Payload p;
  token.SaveTo(p.out);
  // The answer carries nothing that is read here, but waiting for it matters: a refusal arrives as
  // an exception from Call. The other methods without a result work the same way.
  Call("Logoff", p.bytes);
}

// The common form of methods that send just the token and get one bag back. `out` is replaced only
// when the whole answer could be read.
void RemoteDatastore::BagCall(const char* method, const AuthToken& token, PropertyBag& out) {
  Payload p;
  token.SaveTo(p.out);
  Answer a(Call(method, p.bytes));
  out = PropertyBag(a.in);
}

// The same with one string after the token, for aliases and transaction ids.
void RemoteDatastore::BagCall(const char* method, const AuthToken& token, const utf8_string& text,
                              PropertyBag& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out << text;
  Answer a(Call(method, p.bytes));
  out = PropertyBag(a.in);
}

void RemoteDatastore::GetGlobals(const AuthToken& token, PropertyBag& out) { BagCall("GetGlobals", token, out); }

void RemoteDatastore::SetGlobals(const AuthToken& token, const PropertyBag& values) {
  Payload p;
  token.SaveTo(p.out);
  p.out << values;
  Call("SetGlobals", p.bytes);
}

ObjectID RemoteDatastore::GetCurrentViewID(const AuthToken& token) {
  Payload p;
  token.SaveTo(p.out);
  Answer a(Call("GetCurrentViewID", p.bytes));
  return a.in.GetUnit();
}

ObjectID RemoteDatastore::GetRootObjectID(const AuthToken& token) {
  Payload p;
  token.SaveTo(p.out);
  Answer a(Call("GetRootObjectID", p.bytes));
  return a.in.GetUnit();
}

void RemoteDatastore::GetObject(const AuthToken& token, TypeID type, ObjectID id, PropertyBag& out) {
  Payload p;
  token.SaveTo(p.out);
  // The type is written as a short and ids as units. Width and order are part of the protocol:
  // nothing in the payload names the fields, so a swap would be misread, not noticed.
  p.out.PutShort(type);
  p.out.PutUnit(id);
  Answer a(Call("GetObject", p.bytes));
  out = PropertyBag(a.in);
}

void RemoteDatastore::GetVersionedObjects(const AuthToken& token, ObjectID view, TypeID type, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  // The id comes before the type here, the other way round than in GetObject.
  p.out.PutUnit(view);
  p.out.PutShort(type);
  Answer a(Call("GetVersionedObjects", p.bytes));
  out = PropertyBagList(a.in);
}

void RemoteDatastore::AllocChangelist(const AuthToken& token, ObjectID view, const utf8_string& description,
                                      PropertyBag& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(view);
  p.out << description;
  Answer a(Call("AllocChangelist", p.bytes));
  out = PropertyBag(a.in);
}

void RemoteDatastore::FreeChangelist(const AuthToken& token, ObjectID changelist) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  Call("FreeChangelist", p.bytes);
}

void RemoteDatastore::TouchChangelist(const AuthToken& token, ObjectID changelist) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  Call("TouchChangelist", p.bytes);
}

void RemoteDatastore::AdvanceChangelist(const AuthToken& token, ObjectID changelist, ObjectID view) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  p.out.PutUnit(view);
  Call("AdvanceChangelist", p.bytes);
}

std::uint32_t RemoteDatastore::SetCheckPoint(const AuthToken& token, ObjectID changelist) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  Answer a(Call("SetCheckPoint", p.bytes));
  return a.in.GetUnit();
}

void RemoteDatastore::Perform(const AuthToken& token, ObjectID changelist, const CheckoutList& references,
                              const CheckoutList& edits, const CheckoutList& deletes, CheckoutResult& result) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  // Each list is sent as its count followed by its entries, and an empty one still sends 0. Two
  // references and nothing else give 2, the two entries, 0, 0. The address comparison gives SaveTo
  // true for the references and false for edits and deletes.
  for (const CheckoutList* list : {&references, &edits, &deletes}) {
    p.out.PutUnit(static_cast<std::uint32_t>(list->size()));
    for (const ObjectCheckout& c : *list) c.SaveTo(p.out, list == &references);
  }
  Answer a(Call("Perform", p.bytes));
  result = CheckoutResult(a.in);
}

ObjectID RemoteDatastore::Checkin(const AuthToken& token, ObjectID changelist, const CreateList& creates,
                                  const ModifyList& modifies, const DeleteList& deletes) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  // The three counts are always written, in the order creates, modifies, deletes, so the reader
  // can tell where one list ends and the next begins.
  p.out.PutUnit(static_cast<std::uint32_t>(creates.size()));
  for (const ObjectCreate& c : creates) c.SaveTo(p.out);
  p.out.PutUnit(static_cast<std::uint32_t>(modifies.size()));
  for (const ObjectModify& m : modifies) m.SaveTo(p.out);
  p.out.PutUnit(static_cast<std::uint32_t>(deletes.size()));
  for (const ObjectDelete& d : deletes) d.SaveTo(p.out);
  Answer a(Call("Checkin", p.bytes));
  return a.in.GetUnit();
}

void RemoteDatastore::UndoCheckouts(const AuthToken& token, ObjectID changelist, std::uint32_t checkpoint) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  p.out.PutUnit(checkpoint);
  Call("UndoCheckouts", p.bytes);
}

void RemoteDatastore::CheckOutForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                                     std::uint32_t extID, AddResult& result) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  p.out.PutUnit(owner);
  p.out.PutShort(type);
  // The last field holds the external id here and the count in ReserveForAdd; the fields before it
  // are the same in both.
  p.out.PutUnit(extID);
  Answer a(Call("CheckOutForAdd", p.bytes));
  result = AddResult(a.in);
}

void RemoteDatastore::ReserveForAdd(const AuthToken& token, ObjectID changelist, ObjectID owner, TypeID type,
                                    std::uint32_t count, AddResultList& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(changelist);
  p.out.PutUnit(owner);
  p.out.PutShort(type);
  p.out.PutUnit(count);
  Answer a(Call("ReserveForAdd", p.bytes));
  // The list is emptied only after the call succeeded. If the payload ends before n entries were
  // read, the exception leaves those read so far in `out`.
  out.clear();
  const std::uint32_t n = a.in.GetUnit();
  for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(a.in);  // each read checks the payload's end
}

void RemoteDatastore::GetChangesSince(const AuthToken& token, std::uint32_t start, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(start);
  Answer a(Call("GetChangesSince", p.bytes));
  out = PropertyBagList(a.in);
}

void RemoteDatastore::GetAclFor(const AuthToken& token, ObjectID object, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(object);
  Answer a(Call("GetAclFor", p.bytes));
  out = PropertyBagList(a.in);
}

void RemoteDatastore::SetAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& entries) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(object);
  p.out << entries;
  Call("SetAclFor", p.bytes);
}

void RemoteDatastore::UpdateAclFor(const AuthToken& token, ObjectID object, const PropertyBagList& add,
                                   const PropertyBagList& remove) {
  Payload p;
  token.SaveTo(p.out);
  p.out.PutUnit(object);
  // Additions go before removals; both lists have the same type, so swapping them would compile
  // and reverse the change.
  p.out << add << remove;
  Call("UpdateAclFor", p.bytes);
}

std::uint32_t RemoteDatastore::GetAuditRecordsCount(const AuthToken& token, const SysTime& from, const SysTime& to) {
  Payload p;
  token.SaveTo(p.out);
  p.out << from << to;
  Answer a(Call("GetAuditRecordsCount", p.bytes));
  return a.in.GetUnit();
}

void RemoteDatastore::GetAuditRecords(const AuthToken& token, const SysTime& from, const SysTime& to,
                                      std::uint32_t page, std::uint32_t size, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out << from << to;
  p.out.PutUnit(page);
  p.out.PutUnit(size);
  Answer a(Call("GetAuditRecords", p.bytes));
  out = PropertyBagList(a.in);
}

void RemoteDatastore::AddAuditRecord(const AuthToken& token, const PropertyBag& record) {
  Payload p;
  token.SaveTo(p.out);
  p.out << record;
  Call("AddAuditRecord", p.bytes);
}

// Returns the version in `slot`, asking the broker only while the slot is empty. A failed call
// throws and leaves it empty, so the next use asks again.
const Common::ComponentVersion& RemoteDatastore::CachedVersion(const char* method,
                                                               std::optional<Common::ComponentVersion>& slot) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot) return *slot;
  }
  // Made without the lock, so a slow broker does not block threads that want a version already
  // known. Two threads may both ask; the first to store its answer wins and the other's is
  // dropped.
  Answer a(Call(method, {}));
  Common::ComponentVersion v(a.in);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!slot) slot.emplace(std::move(v));
  return *slot;  // set once, never changed: the reference stays valid
}

const Common::ComponentVersion& RemoteDatastore::GetDatabaseVersion() {
  return CachedVersion("GetDatabaseVersion", m_dbVersion);
}

const Common::ComponentVersion& RemoteDatastore::GetUpdatedDatabaseVersion() {
  return CachedVersion("GetUpdatedDatabaseVersion", m_updatedVersion);
}

// Fails at once without contacting the broker, whatever periods are given.
void RemoteDatastore::CleanupStaleData(const KxTimePeriod&, const KxTimePeriod&, const KxTimePeriod&) {
  throw ServerException(ServerException::InvalidMethod, "CleanupStaleData is not a method of the policy broker");
}

void RemoteDatastore::ClientPing(const AuthToken& token, std::uint32_t start, const UnitSet& views,
                                 const UnitSet& changelists, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  // Sent order: the start number, then the views, then the changelists; the two sets share a type,
  // so the compiler would not notice a swap.
  p.out.PutUnit(start);
  p.out << views << changelists;
  Answer a(Call("ClientPing", p.bytes));
  out = PropertyBagList(a.in);
}

void RemoteDatastore::CreateAlias(const AuthToken& token, const utf8_string& value, PropertyBag& out) {
  BagCall("CreateAlias", token, value, out);
}

void RemoteDatastore::GetAliasValue(const AuthToken& token, const utf8_string& alias, PropertyBag& out) {
  BagCall("GetAliasValue", token, alias, out);
}

void RemoteDatastore::IsReadOnly(const AuthToken& token, PropertyBag& out) { BagCall("IsReadOnly", token, out); }
void RemoteDatastore::IsStandalone(const AuthToken& token, PropertyBag& out) { BagCall("IsStandalone", token, out); }
void RemoteDatastore::GetClusterNodes(const AuthToken& token, PropertyBag& out) {
  BagCall("GetClusterNodes", token, out);
}
void RemoteDatastore::GetReplicationLagTimes(const AuthToken& token, PropertyBag& out) {
  BagCall("GetReplicationLagTimes", token, out);
}
void RemoteDatastore::GetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  BagCall("GetAPICommitTime", token, out);
}
// Sends nothing but the token although its name speaks of setting: `out` is purely a result and
// its earlier content is not transmitted.
void RemoteDatastore::SetAPICommitTime(const AuthToken& token, PropertyBag& out) {
  BagCall("SetAPICommitTime", token, out);
}
void RemoteDatastore::GetTransactionID(const AuthToken& token, PropertyBag& out) {
  BagCall("GetTransactionID", token, out);
}

void RemoteDatastore::RegisterTransactionID(const AuthToken& token, const utf8_string& id,
                                            std::uint32_t timeoutSeconds, PropertyBag& out) {
  Payload p;
  token.SaveTo(p.out);
  p.out << id;
  // The extra number after the id is why this method builds its own payload instead of using
  // BagCall.
  p.out.PutUnit(timeoutSeconds);
  Answer a(Call("RegisterTransactionID", p.bytes));
  out = PropertyBag(a.in);
}

void RemoteDatastore::ClearTransactionID(const AuthToken& token, const utf8_string& id, PropertyBag& out) {
  BagCall("ClearTransactionID", token, id, out);
}

utf8_string RemoteDatastore::GetURL() { return "https://" + m_host + ":" + std::to_string(m_port) + "/"; }

std::uint32_t RemoteDatastore::GetLastAuditId(const AuthToken& token) {
  Payload p;
  token.SaveTo(p.out);
  Answer a(Call("GetLastAuditId", p.bytes));
  return a.in.GetUnit();
}

void RemoteDatastore::GetAuditRecordsById(const AuthToken& token, std::uint32_t startId, const SysTime& startDate,
                                          std::uint32_t maxRecords, PropertyBagList& out) {
  Payload p;
  token.SaveTo(p.out);
  // The date stands between the two numbers on the wire, so the writes to the stream must stay in
  // this sequence.
  p.out.PutUnit(startId);
  p.out << startDate;
  p.out.PutUnit(maxRecords);
  Answer a(Call("GetAuditRecordsById", p.bytes));
  out = PropertyBagList(a.in);
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
