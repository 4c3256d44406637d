#include "Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "AddrInfoList.h"
#include "Global.h"
#include "Joiner.h"
#include "ListenJob.h"
#include "LoggerFactory.h"
#include "ProcessingJob.h"
#include "SockAddrIn.h"
#include "SockAddrIn6.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_serverGlobalLogger = Logger::LoggerFactory<Global>::GetLogger();

// Joins every thread still in the list, in order.
void JoinAll(Server::ThreadList& threads) {
  for (owning_ptr<Thread>& t : threads) Joiner::Join(t);
  threads.clear();
}

}  // namespace

Server::Server(std::uint16_t port, const Crypto::SSLContext& context, CfgFile cfg, const DynamicLibrary& adapter,
               const DynamicLibrary& plugIn)
    : m_Port(port), m_Shared(context, cfg, adapter, plugIn) {}

void Server::Run(Application::Callback& callback) {
  ThreadList threads;
  try {
    StartListening(threads);
    if (threads.empty()) throw std::runtime_error("There is no address to listen on");
    // Only now: "Listening" tells an operator that clients can connect.
    callback.OnStarted();
    ProcessingTaskPtr cleanup(new ProcessingJob::CleanupStaleDataTask(m_Shared, m_Shared.CleanupPeriod()));
    ProcessingTaskPtr version(
        new ProcessingJob::ReplicationMonitorTask(m_Shared, m_Shared.ReplicationVersionCheckPeriod()));
    m_Shared.Pool().Execute(cleanup);
    m_Shared.Pool().Execute(version);
    DIAG_LOG(s_serverGlobalLogger, diag::LV_INFO, "CheckSync - Adding job...");
    m_Shared.Pool().Execute(ProcessingTaskPtr(
        new ProcessingJob::ReplicationSyncCheckTask(m_Shared, m_Shared.ReplicationSyncCheckPeriod())));
    DIAG_LOG(s_serverGlobalLogger, diag::LV_INFO, "CheckSync - Adding job succeeded");
    DIAG_LOG(s_serverGlobalLogger, diag::LV_INFO, "CheckUpgrade - Adding job...");
    m_Shared.Pool().Execute(ProcessingTaskPtr(
        new ProcessingJob::ReplicationUpgradeCheckTask(m_Shared, m_Shared.ReplicationUpgradeCheckPeriod())));
    DIAG_LOG(s_serverGlobalLogger, diag::LV_INFO, "CheckUpgrade - Adding job succeeded");
  } catch (...) {
    // Started listen threads would otherwise wait for connections for ever.
    m_Shared.SignalStop();
    JoinAll(threads);
    throw;
  }
  JoinAll(threads);
  callback.OnStopping();
}

void Server::StartListening(ThreadList& threads) {
  const AddrInfoList list(nullptr, std::to_string(m_Port), AI_PASSIVE, AF_UNSPEC, SOCK_STREAM, 0);
  for (const addrinfo& ai : list) {
    if (ai.ai_family == AF_INET) {
      threads.push_back(CreateListenThread(SockAddrIn(ai.ai_addr, ai.ai_addrlen), ai.ai_socktype, ai.ai_protocol));
    } else if (ai.ai_family == AF_INET6) {
      try {
        threads.push_back(
            CreateListenThread(SockAddrIn6(ai.ai_addr, ai.ai_addrlen), ai.ai_socktype, ai.ai_protocol));
      } catch (const std::exception&) {
        std::string text = "?";
        if (ai.ai_addrlen == sizeof(sockaddr_in6)) text = SockAddrIn6(ai.ai_addr, ai.ai_addrlen).ToString();
        DIAG_LOG(s_serverGlobalLogger, diag::LV_WARN, "Unable to bind to IPV6 address at " << text);
      }
    }
  }
}

template <class T>
owning_ptr<Thread> Server::CreateListenThread(const T& address, int type, int protocol) {
  owning_ptr<Socket<T>> socket(new Socket<T>(type, protocol));
  socket->SetOption(IPPROTO_TCP, TCP_NODELAY, 1);
  // A restarted broker takes its port back while connections it closed
  // linger in TIME_WAIT; a broker still listening keeps it. Listening at
  // once (the thread's listen only repeats it) keeps the IPv6 wildcard from
  // binding beside the IPv4 one before either listens.
  socket->SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
  socket->Bind(address);
  socket->Listen(100);
  socket->SetOption(SOL_SOCKET, SO_KEEPALIVE, 1);
  // Non-blocking, so a connection gone between the wait and the accept
  // only asks for another wait.
  ::fcntl(socket->GetFD(), F_SETFL, ::fcntl(socket->GetFD(), F_GETFL) | O_NONBLOCK);
  refcnt_ptr<typename ListenJob<T>::SocketHolder> holder(new typename ListenJob<T>::SocketHolder(std::move(socket)));
  return Thread::Start(ListenJob<T>(m_Shared, holder));
}

template owning_ptr<Thread> Server::CreateListenThread<SockAddrIn>(const SockAddrIn&, int, int);
template owning_ptr<Thread> Server::CreateListenThread<SockAddrIn6>(const SockAddrIn6&, int, int);

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
