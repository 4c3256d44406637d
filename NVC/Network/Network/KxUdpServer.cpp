#include "KxUdpServer.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "KxNetworkException.h"
#include "KxServerPrint.h"
#include "KxUdpReplyBatch.h"
#include "Mutex.h"

namespace {

// Datagrams one receive may take: enough to spread one system call over a
// burst, few enough that a batch's last datagram does not wait long.
constexpr unsigned kUdpBatch = 16;

// Receive buffer asked for (the system caps it): room for a request from
// each of some hundreds of partners at once, which the default (about 160
// small datagrams) drops.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

KxInetAddress UdpAnyAddress(unsigned short port) { return KxInetAddress(0u, port); }

// One receiver's buffers, reused for every batch.
struct UdpBatch {
  char data[kUdpBatch][KxUdpConnection::kMaxDatagram];
  sockaddr_in from[kUdpBatch];
  iovec iov[kUdpBatch];
  mmsghdr msgs[kUdpBatch];

  UdpBatch() {
    for (unsigned i = 0; i < kUdpBatch; ++i) {
      iov[i] = {data[i], sizeof data[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Names are in/out: ready every slot for the next receive.
  void Ready() {
    for (unsigned i = 0; i < kUdpBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_len = 0;
    }
  }
};

}  // namespace

KxUdpServer::KxUdpServer(unsigned short port, int timeout) : KxUdpServer(UdpAnyAddress(port), timeout) {}

KxUdpServer::KxUdpServer(const KxInetAddress& address, int timeout)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_socket(address, KxInetAddress()),
      m_timeout(timeout),
      m_receivers(1) {
  SetDestroySelfWhenFinished(false);
}

KxUdpServer::KxUdpServer(unsigned short port, int connectionTimeout, int receivers)
    : KxThread(KxThreadGroup::GetDefaultThreadGroup(), false),
      m_socket(UdpAnyAddress(port), KxInetAddress()),
      m_timeout(connectionTimeout),
      m_receivers(std::max(1, receivers)) {
  SetDestroySelfWhenFinished(false);
  const int size = kUdpReceiveBuffer;
  ::setsockopt(m_socket.GetHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

KxUdpServer::~KxUdpServer() {
  m_shutdown = true;
  ShutdownSocket();
  WaitForThread(this);
  CloseSocket();  // the thread never ran
}

void KxUdpServer::ShutdownSocket() {
  std::lock_guard<std::mutex> lock(m_socketLock);
  // The read side only: it wakes every waiting receive, and replies of
  // datagrams being served still go out.
  if (m_socket.IsOpen()) m_socket.Shutdown(SHUT_RD);
}

void KxUdpServer::CloseSocket() {
  std::lock_guard<std::mutex> lock(m_socketLock);
  m_socket.Close();
}

void KxUdpServer::CloseConnection(KxUdpConnection* connection) {
  kstr::Lock<KxCriticalSection> lock(m_sync);
  m_map.erase(connection);
}

void KxUdpServer::Run() {
  std::vector<std::thread> others;
  try {
    for (int i = 1; i < m_receivers && !m_shutdown; ++i) others.emplace_back([this] { Receive(); });
  } catch (const std::system_error&) {
    // Fewer receivers than asked: the ones running serve.
  }
  m_state = "waiting for message";
  Receive();
  for (std::thread& t : others) t.join();
  CloseSocket();
  m_state = "shutdown";
  m_event.Post();
}

void KxUdpServer::Receive() {
  ++m_live;
  std::unique_ptr<KxUdpConnection> connection(CreateConnection());
  if (connection) {
    kstr::Lock<KxCriticalSection> lock(m_sync);
    m_map.emplace(connection.get(), connection.get());
    connection->SetServer(this);
  }
  auto batch = std::make_unique<UdpBatch>();
  KxUdpReplyBatch replies;
  if (connection) connection->SetReplyBatch(&replies);
  const int fd = m_socket.GetHandle();
  while (!m_shutdown) {
    batch->Ready();
    ++m_idle;
    const int n = ::recvmmsg(fd, batch->msgs, kUdpBatch, MSG_WAITFORONE, nullptr);
    --m_idle;
    if (n < 0 && errno == EINTR) continue;
    // 0: the read side was shut down by Stop; an error: the socket is gone.
    if (n <= 0 || m_shutdown) break;
    for (int i = 0; i < n && !m_shutdown; ++i) {
      const mmsghdr& m = batch->msgs[i];
      const KxInetAddress sender(&batch->from[i], static_cast<int>(m.msg_hdr.msg_namelen));
      if (!connection || !ValidSender(sender)) continue;
      connection->Take(batch->data[i], m.msg_len, sender, m_socket);
      try {
        connection->Run();
      } catch (...) {
        // A connection reports its own failures; the receiver goes on.
      }
    }
    // Also after Stop: the datagrams served are answered.
    if (!replies.Empty()) replies.Flush(fd);
    // Receivers sharing a CPU take turns here, with nothing in hand. Left to
    // the scheduler's time slice, a receiver was stopped mid-batch and its
    // datagrams waited out every other receiver's slice (p99 16 ms against a
    // p50 of 0.15 ms: 64 partners, five receivers on one CPU).
    if (n > 1) ::sched_yield();
  }
  connection.reset();  // leaves the registry
  --m_live;
}

bool KxUdpServer::ValidSender(const KxInetAddress&) { return true; }

void KxUdpServer::Stop() {
  m_shutdown = true;
  ShutdownSocket();
  if (!IsOwnThread()) m_event.Wait(KxTimePeriod::FromMilliseconds(m_timeout));
}

void KxUdpServer::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxServerPrint::WriteHead(stream, "DALTUdpServer", level);
  kstr::Lock<KxCriticalSection> lock(m_sync);
  if (level == eDetails) KxServerPrint::WriteConnections(stream, m_map);
  if (KxServerPrint::ShowsGeneral(level)) {
    KxInetAddress address;
    {
      std::lock_guard<std::mutex> socketLock(m_socketLock);
      address = m_socket.GetLocalAddress();
    }
    KxServerPrint::WriteAddressBlock(stream, address, m_state, m_live.load(), m_idle.load());
    stream << "\r\n";
  }
  stream << "\r\n";
}

void KxUdpServer::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTUdpServer");
}
