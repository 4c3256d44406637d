/*
 * Carries framework messages over authenticated TCP connections. An outgoing message goes through
 * Connect, which reuses or opens the connection for a port and runs the client half of the
 * handshake, then through Write. Incoming connections pass AcceptLoop and ServerHandshake. Both
 * kinds end in a ReadLoop on a thread of their own, which queues frames on the hub's frameworks
 * and gives those for object id 0 at this port to Control. m_mutex guards the peers, connections,
 * readers and answers; each connection's writeMutex guards its closed flag and keeps frames whole.
 * Stop joins these threads, so it must not run on one of them.
 */
#include "KxTcpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "KxCommException.h"
#include "KxEndian.h"
#include "KxInProcessFramework.h"
#include "SecretsEqual.h"
#include "KxIniParameters.h"
#include "KxResponse.h"
#include "SystemRandom.h"

// Shared by the peer map, the connection list and the reader thread. Once it is stored there,
// Dropped closes fd under writeMutex, so a writer that finds closed false under that lock cannot
// hit a descriptor number reused for something else.
struct KxTcpTransport::Connection {
  int fd = -1;
  // The framework port stated in the handshake, not the TCP source port; 0 until an accepted peer
  // has authenticated.
  uint16_t peerPort = 0;
  std::mutex writeMutex;
  bool closed = false;  // under writeMutex
};

namespace kxtcptransport {

// Both sizes are in bytes and fix the handshake layout: the hello is 4 + 32 + 2 = 38 bytes, the
// answer 32 + 2 + 32 = 66 and the client's proof 32. Both ends must agree on them.
constexpr size_t kNonce = 32;
constexpr size_t kMac = 32;
constexpr char kHello[4] = {'K', 'X', 'F', '1'};
constexpr char kLocateMethod[] = "LocateService1";
constexpr char kAnnounceMethod[] = "ServiceRegistered1";
constexpr uint32_t kLoopback = 0x7F000001;

// One send may take only part of the data, so it loops until all is sent. After false an unknown
// part may already be on its way.
bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False on an error, on the peer's orderly close (recv gives 0) and when the receive timeout runs
// out. Bytes read up to then are lost to the caller, so the stream cannot be picked up again.
bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The limit holds for each single recv, not for a whole RecvAll; 0 seconds removes it.
void SetReceiveTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool Random(unsigned char* out, size_t size) {
  try {
    kstr::FillSystemRandom(out, size);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// HMAC-SHA-256 of role, the two challenges (own first for the prover's
// role) and the two framework ports.
std::string Mac(const std::string& key, char role, const unsigned char* first, const unsigned char* second,
                uint16_t clientPort, uint16_t serverPort) {
  // The role byte makes the server's proof differ from the client's, so neither side can pass by
  // sending back the proof it received.
  std::string data(1, role);
  data.append(reinterpret_cast<const char*>(first), kNonce);
  data.append(reinterpret_cast<const char*>(second), kNonce);
  // High byte first, independent of the host: port 7001 is 0x1B59 and adds 0x1B, then 0x59.
  data.push_back(static_cast<char>(clientPort >> 8));
  data.push_back(static_cast<char>(clientPort));
  data.push_back(static_cast<char>(serverPort >> 8));
  data.push_back(static_cast<char>(serverPort));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// The size is tested first because a failed HMAC leaves length 0 and so an empty string, which
// must not be compared over 32 bytes.
bool SameMac(const std::string& a, const unsigned char* b) {
  return a.size() == kMac && kstr::SecretsEqual(a.data(), b, kMac);
}

// Messages of these two types get no error reply, so that two frameworks do not go on answering
// each other's answers.
bool ExpectsReply(uint32_t type) {
  return type != KxMessage::METHOD_RETURN && type != KxMessage::CALLBACK_INVOKED;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Takes digits only, and at most five, so stoul cannot overflow; "65536" passes that test and is
// then stopped by the range check. On false, port is unchanged.
bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5) return false;
  const unsigned long v = std::stoul(text);
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace kxtcptransport

namespace ktt = kxtcptransport;

std::vector<uint16_t> KxTcpTransport::LocatePorts(const std::string& iniFile) {
  std::vector<uint16_t> ports;
  std::ifstream in(iniFile);
  std::string line, section;
  uint16_t frameworkPort = 0;
  while (std::getline(in, line)) {
    // Trimming also removes the carriage return that getline leaves on lines ending in CR LF.
    line = ktt::Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = ktt::Trim(line.substr(0, eq));
    uint16_t port = 0;
    // A line whose value is not a port from 1 to 65535 is skipped without a message.
    if (!ktt::ParsePort(ktt::Trim(line.substr(eq + 1)), port)) continue;
    if (section == "CommPorts") ports.push_back(port);
    // Kept aside so that it comes last wherever its section stands in the file; the first valid
    // one wins.
    if (section == "CommFramework" && key == "Port" && frameworkPort == 0) frameworkPort = port;
  }
  if (frameworkPort) ports.push_back(frameworkPort);
  return ports;
}

// The owner and the logger are held without ownership, so both must outlive the transport. Create
// fills in the key, the socket and the threads.
KxTcpTransport::KxTcpTransport(KxInProcessFramework* owner, std::shared_ptr<KxCommHub> hub,
                               kstr::diag::KxLogger& logger)
    : m_owner(owner), m_hub(std::move(hub)), m_logger(logger) {}

std::unique_ptr<KxTcpTransport> KxTcpTransport::Create(KxInProcessFramework* owner, std::shared_ptr<KxCommHub> hub,
                                                       uint16_t port, kstr::diag::KxLogger& logger,
                                                       std::string& why) {
  KxIniParameters ini("kestrion.ini");
  const std::string keyFile = ini.GetCommKeyFile();
  std::ifstream in(keyFile, std::ios::binary);
  std::ostringstream key;
  key << in.rdbuf();
  // A file that does not open leaves in failed, but an empty one leaves it good and only the text
  // empty, so both are tested. The bytes are not trimmed: a trailing newline is part of the key
  // and must be there on both sides.
  if (!in || key.str().empty()) {
    why = "the key file \"" + keyFile + "\" cannot be read";
    return nullptr;
  }
  // From here on an early return destroys t, and its destructor closes whatever sockets and pipe
  // ends were opened by then.
  std::unique_ptr<KxTcpTransport> t(new KxTcpTransport(owner, std::move(hub), logger));
  t->m_key = key.str();

  // The configured address matters only to a listening transport; a merely reserved port is always
  // bound on loopback.
  const std::string listenAddress = port ? ini.GetCommListenAddress() : std::string("127.0.0.1");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, listenAddress.c_str(), &addr.sin_addr) != 1) {
    why = "the listen address \"" + listenAddress + "\" is not an IPv4 address";
    return nullptr;
  }
  t->m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted process bind its port again while connections of the previous run are still
  // in TIME_WAIT.
  if (port) setsockopt(t->m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  socklen_t length = sizeof(addr);
  // With port 0 the kernel picks a free port at bind, and getsockname reads it back into addr for
  // m_port below.
  if (t->m_socket < 0 || ::bind(t->m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(t->m_socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    why = "port " + std::to_string(port) + " at " + listenAddress + " cannot be bound: " + std::strerror(errno);
    return nullptr;
  }
  t->m_port = ntohs(addr.sin_port);
  if (port) {
    if (::listen(t->m_socket, 64) != 0 || ::pipe2(t->m_wake, O_CLOEXEC) != 0) {
      why = "port " + std::to_string(port) + " cannot listen: " + std::strerror(errno);
      return nullptr;
    }
    // Stop wakes the acceptor only when this is set; otherwise its join would wait on a poll
    // without a timeout.
    t->m_listening = true;
    t->m_acceptor = std::thread(&KxTcpTransport::AcceptLoop, t.get());
    DIAG_LOG(logger, kstr::diag::LV_INFO, "Framework listening on " << listenAddress << ":" << t->m_port);
  }
  return t;
}

KxTcpTransport::~KxTcpTransport() {
  // The threads must have ended before their descriptors are closed, or they could poll a number
  // already reused.
  Stop();
  if (m_socket >= 0) ::close(m_socket);
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
}

void KxTcpTransport::Stop() {
  // Only the first call does the work; a later one returns at once, even if the first is still
  // joining.
  if (m_stopping.exchange(true)) return;
  if (m_listening) {
    const char c = 0;
    if (::write(m_wake[1], &c, 1) < 0) {
      // The acceptor also ends when the socket is shut down below.
    }
    ::shutdown(m_socket, SHUT_RDWR);
  }
  // With the acceptor gone, only Connect could still add a connection, and it checks m_stopping
  // under m_mutex first. The list copied below is therefore complete.
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    connections = m_connections;
  }
  for (auto& c : connections) {
    std::lock_guard<std::mutex> g(c->writeMutex);
    // A shutdown makes the reader's recv return, and the reader then closes the descriptor itself
    // in Dropped.
    if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Taken out of the member so that the joins run without m_mutex, which each ending reader
    // needs in Dropped.
    readers.swap(m_readers);
  }
  for (auto& r : readers) r.join();
  std::lock_guard<std::mutex> g(m_mutex);
  m_peers.clear();
  m_connections.clear();
  // Wakes the callers waiting in Locate, which see m_stopping and return without an answer.
  m_answered.notify_all();
}

void KxTcpTransport::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // After an interrupted poll both revents are still 0 from the initialiser, so the loop just
    // polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (m_stopping || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    // The check of m_stopping and the storing of connection and reader are one locked step: either
    // Stop finds both or the socket is closed here.
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    m_connections.push_back(c);
    // The handshake runs on the reader's thread, so a slow or silent peer does not hold up further
    // accepts.
    m_readers.emplace_back([this, c] {
      uint16_t peerPort = 0;
      if (!ServerHandshake(c->fd, peerPort)) {
        DIAG_LOG(m_logger, kstr::diag::LV_WARN, "A framework connection failed authentication and was closed");
        Dropped(c);
        return;
      }
      c->peerPort = peerPort;
      Adopt(c);
      ReadLoop(c);
    });
  }
}

// Reads the hello (tag, client challenge, client port), sends its own challenge, port and 'S'
// proof, checks the client's 'C' proof and confirms with 'A'. peerPort is set before it is proved,
// so it counts only when the result is true. The caller closes fd on false.
bool KxTcpTransport::ServerHandshake(int fd, uint16_t& peerPort) {
  ktt::SetReceiveTimeout(fd, 5);
  unsigned char hello[4 + ktt::kNonce + 2];
  if (!ktt::RecvAll(fd, hello, sizeof hello) || std::memcmp(hello, ktt::kHello, 4) != 0) return false;
  const unsigned char* clientNonce = hello + 4;
  peerPort = static_cast<uint16_t>((hello[4 + ktt::kNonce] << 8) | hello[5 + ktt::kNonce]);
  unsigned char answer[ktt::kNonce + 2 + ktt::kMac];
  if (!ktt::Random(answer, ktt::kNonce)) return false;
  answer[ktt::kNonce] = static_cast<unsigned char>(m_port >> 8);
  answer[ktt::kNonce + 1] = static_cast<unsigned char>(m_port);
  const std::string mine = ktt::Mac(m_key, 'S', answer, clientNonce, peerPort, m_port);
  std::memcpy(answer + ktt::kNonce + 2, mine.data(), ktt::kMac);
  if (!ktt::SendAll(fd, answer, sizeof answer)) return false;
  unsigned char proof[ktt::kMac];
  if (!ktt::RecvAll(fd, proof, sizeof proof)) return false;
  if (!ktt::SameMac(ktt::Mac(m_key, 'C', clientNonce, answer, peerPort, m_port), proof)) return false;
  const char accepted = 'A';
  if (!ktt::SendAll(fd, &accepted, 1)) return false;
  // Reading has no time limit from here on, because an idle connection is normal and ReadLoop
  // would take a timeout for a lost peer.
  ktt::SetReceiveTimeout(fd, 0);
  return true;
}

// The mirror of ServerHandshake, with the challenges in the same order for each proof. It leaves
// fd open on false, for the caller to close.
bool KxTcpTransport::AuthenticateAsClient(int fd, const std::string& key, uint16_t ownPort, uint16_t port) {
  ktt::SetReceiveTimeout(fd, 5);
  unsigned char hello[4 + ktt::kNonce + 2];
  std::memcpy(hello, ktt::kHello, 4);
  if (!ktt::Random(hello + 4, ktt::kNonce)) return false;
  hello[4 + ktt::kNonce] = static_cast<unsigned char>(ownPort >> 8);
  hello[5 + ktt::kNonce] = static_cast<unsigned char>(ownPort);
  if (!ktt::SendAll(fd, hello, sizeof hello)) return false;
  unsigned char answer[ktt::kNonce + 2 + ktt::kMac];
  if (!ktt::RecvAll(fd, answer, sizeof answer)) return false;
  const uint16_t serverPort = static_cast<uint16_t>((answer[ktt::kNonce] << 8) | answer[ktt::kNonce + 1]);
  // The answer must name the port that was dialled, which the server's proof also covers.
  if (serverPort != port) return false;
  if (!ktt::SameMac(ktt::Mac(key, 'S', answer, hello + 4, ownPort, serverPort), answer + ktt::kNonce + 2))
    return false;
  const std::string proof = ktt::Mac(key, 'C', hello + 4, answer, ownPort, serverPort);
  if (!ktt::SendAll(fd, proof.data(), proof.size())) return false;
  char accepted = 0;
  // Without waiting for this byte, a connection whose proof the server refused would count as up
  // until the first read failed.
  if (!ktt::RecvAll(fd, &accepted, 1) || accepted != 'A') return false;
  ktt::SetReceiveTimeout(fd, 0);
  return true;
}

void KxTcpTransport::Adopt(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Replaces an earlier connection of the same peer, for instance when both sides connected at
    // once. The older one goes on being read, and its end leaves this entry alone, see Dropped.
    m_peers[c->peerPort] = c;
  }
  // Objects waiting for a connection try again.
  for (auto& f : m_hub->Instances()) f->RetryWatched();
}

std::shared_ptr<KxTcpTransport::Connection> KxTcpTransport::Connect(uint16_t port) {
  // A connection that is up is found without waiting for a connect to
  // another peer in progress.
  auto existing = [&]() -> std::shared_ptr<Connection> {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_stopping) return nullptr;
    auto it = m_peers.find(port);
    return it != m_peers.end() ? it->second : nullptr;
  };
  if (std::shared_ptr<Connection> c = existing()) return c;
  std::lock_guard<std::mutex> serial(m_connectMutex);
  // Looked up again because another thread may have connected to this port while this one waited
  // for m_connectMutex.
  if (std::shared_ptr<Connection> c = existing()) return c;
  if (m_stopping) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(ktt::kLoopback);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!AuthenticateAsClient(fd, m_key, m_port, port)) {
    DIAG_LOG(m_logger, kstr::diag::LV_WARN, "The framework at port " << port << " failed authentication");
    ::close(fd);
    return nullptr;
  }
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->peerPort = port;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Stop may have run during the connect and the handshake; a connection stored now would be
    // missed by its shutdown.
    if (m_stopping) {
      ::close(fd);
      return nullptr;
    }
    m_connections.push_back(c);
    m_peers[port] = c;
    m_readers.emplace_back([this, c] { ReadLoop(c); });
  }
  for (auto& f : m_hub->Instances()) f->RetryWatched();
  return c;
}

bool KxTcpTransport::HasPeer(uint16_t port) {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_peers.count(port) != 0;
}

// writeMutex is held for the whole frame, so frames of several threads do not mix on the stream.
bool KxTcpTransport::Write(const std::shared_ptr<Connection>& c, const KxMessage& message) {
  std::lock_guard<std::mutex> g(c->writeMutex);
  if (c->closed) return false;
  const std::vector<uint8_t>& bytes = message.Buffer();
  // A failed send may have left part of a frame behind, after which the peer could no longer find
  // the next header.
  if (ktt::SendAll(c->fd, bytes.data(), bytes.size())) return true;
  ::shutdown(c->fd, SHUT_RDWR);  // its reader drops it
  return false;
}

// 0 means that the bytes were handed to the socket, not that the receiver has processed them.
KxErrorCode KxTcpTransport::Send(const KxMessage& message) {
  std::shared_ptr<Connection> c = Connect(message.GetTo().GetPort());
  if (!c || !Write(c, message)) return ERR_COMMF_COULDNT_CONNECT;
  return 0;
}

void KxTcpTransport::ReadLoop(std::shared_ptr<Connection> c) {
  for (;;) {
    unsigned char header[KxMessage::PARAMETER_OFFSET];
    if (!ktt::RecvAll(c->fd, header, sizeof header)) break;
    // The length counts the header too: 100 means that 60 bytes follow the 40 read, and 40 means
    // none, which RecvAll answers with true at once.
    const uint32_t length = kx_endian::Get32(reinterpret_cast<const char*>(header) + KxMessage::LENGTH_OFFSET);
    // Checked before the allocation, so a wrong length can neither underflow the subtraction below
    // nor ask for a huge buffer.
    if (length < KxMessage::PARAMETER_OFFSET || length > kMaxFrame) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN,
               "Frame of " << length << " bytes from the framework at port " << c->peerPort << "; connection closed");
      break;
    }
    std::vector<uint8_t> frame(length);
    std::memcpy(frame.data(), header, sizeof header);
    if (!ktt::RecvAll(c->fd, frame.data() + sizeof header, length - sizeof header)) break;
    auto message = std::make_shared<KxMessage>();
    try {
      *message = KxMessage::FromWire(frame.data(), frame.size());
    } catch (const KxCommException&) {
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "A malformed frame from port " << c->peerPort << "; connection closed");
      break;
    }
    const KxObjectAddress to = message->GetTo();
    // Object id 0 at this transport's own port addresses the transport itself rather than an
    // object in a framework.
    if (to.m_id == 0 && to.GetPort() == m_port) {
      Control(c, *message);
      continue;
    }
    std::shared_ptr<KxInProcessFramework> target = m_hub->Find(to);
    if (target) {
      KxInProcessFramework* t = target.get();  // its tasks run on its threads, joined before it goes
      target->Enqueue(std::chrono::milliseconds(0), [t, message] { t->Deliver(*message); });
    } else if (ktt::ExpectsReply(message->GetType())) {
      // Tells the sender at once that nobody has this address, instead of leaving it to wait for a
      // reply.
      KxResponse reply(*message, ERR_COMMF_SERVICE_NOT_FOUND, 0);
      Write(c, reply);
    }
  }
  Dropped(c);
}

// Runs its body once per connection. writeMutex is released before m_mutex is taken, so the two
// are never held together here.
void KxTcpTransport::Dropped(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard<std::mutex> g(c->writeMutex);
    if (c->closed) return;
    c->closed = true;
    ::close(c->fd);
  }
  bool wasPeer = false;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_peers.find(c->peerPort);
    // The port may by now belong to a newer connection, which must stay. One that failed the
    // handshake was never entered.
    if (it != m_peers.end() && it->second == c) {
      m_peers.erase(it);
      wasPeer = true;
    }
  }
  // Frameworks hear of a lost endpoint only if this was its current connection, and not during
  // Stop.
  if (wasPeer && !m_stopping) {
    const KxObjectAddress endpoint(ktt::kLoopback, c->peerPort, 0);
    for (auto& f : m_hub->Instances()) f->EndpointGone(endpoint);
  }
}

void KxTcpTransport::Control(const std::shared_ptr<Connection>& c, KxMessage& message) {
  if (message.GetType() == KxMessage::METHOD_RETURN) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Filed under the request's id, by which the waiting Locate finds it.
    m_answers[message.GetId()] = std::make_shared<KxMessage>(message);
    m_answered.notify_all();
    return;
  }
  if (message.GetType() != KxMessage::METHOD) return;
  // An unknown method and an unknown service both keep this code, and the reply then carries the
  // default address.
  KxErrorCode code = ERR_COMMF_SERVICE_NOT_FOUND;
  KxObjectAddress address;
  try {
    KxString method, name;
    message >> method;
    if (method == ktt::kAnnounceMethod) {
      for (auto& f : m_hub->Instances()) f->RetryWatched();
      return;  // no answer
    }
    message >> name;
    if (method == ktt::kLocateMethod && m_owner->FindLocalService(name, address)) code = 0;
  } catch (const KxCommException&) {
    code = ERR_COMMF_INVALID_MESSAGE;
  }
  // The 10 bytes are the address, port and object id written below: 4 + 2 + 4. Locate reads them
  // in this order after the code.
  KxResponse reply(message, code, 10);
  reply << uint32_t(address.GetIpAddress(false)) << uint16_t(address.GetPort()) << uint32_t(address.m_id);
  Write(c, reply);
}

void KxTcpTransport::Announce() {
  // Copied so that the writes, which can block on a full socket, run without m_mutex.
  std::vector<std::shared_ptr<Connection>> peers;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& p : m_peers) peers.push_back(p.second);
  }
  for (auto& c : peers) {
    // Id 0 on both addresses leads the note to the peer's Control, which sends no answer to it.
    KxMessage note(KxObjectAddress(ktt::kLoopback, c->peerPort, 0), KxObjectAddress(ktt::kLoopback, m_port, 0), 0,
                   KxCommStream::GetSize(ktt::kAnnounceMethod), KxMessage::METHOD);
    note << ktt::kAnnounceMethod;
    Write(c, note);
  }
}

KxErrorCode KxTcpTransport::Locate(const KxString& name, uint16_t port, KxObjectAddress& address) {
  std::shared_ptr<Connection> c = Connect(port);
  if (!c) return ERR_COMMF_COULDNT_CONNECT;
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Incremented before use, so ids start at 1; the id ties the answer to this request among
    // several in progress.
    id = ++m_nextLocate;
  }
  KxMessage request(KxObjectAddress(ktt::kLoopback, port, 0), KxObjectAddress(ktt::kLoopback, m_port, 0), id,
                    KxCommStream::GetSize(ktt::kLocateMethod) + KxCommStream::GetSize(name), KxMessage::METHOD);
  request << ktt::kLocateMethod << name;
  if (!Write(c, request)) return ERR_COMMF_COULDNT_CONNECT;
  std::shared_ptr<KxMessage> answer;
  {
    std::unique_lock<std::mutex> lk(m_mutex);
    // An answer that came before the wait is found at once by the predicate, and a wake for
    // another request's answer just waits on.
    m_answered.wait_for(lk, std::chrono::seconds(5), [&] { return m_stopping || m_answers.count(id) != 0; });
    auto it = m_answers.find(id);
    if (it == m_answers.end()) return ERR_COMMF_RESPONSE_TIMED_OUT;
    answer = it->second;
    m_answers.erase(it);
  }
  try {
    answer->Reset();
    uint32_t code = 0, ip = 0, objectId = 0;
    uint16_t objectPort = 0;
    *answer >> code >> ip >> objectPort >> objectId;
    // The peer's error is passed on as it is, and address keeps its former value.
    if (code != 0) return code;
    address = KxObjectAddress(ip, objectPort, objectId);
    return 0;
  } catch (const KxCommException& e) {
    return e.GetCode();
  }
}
