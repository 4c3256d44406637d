#ifndef KXINPROCESSFRAMEWORK_H
#define KXINPROCESSFRAMEWORK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "KxCommFramework.h"
#include "KxLogger.h"

class KxCommHub;
class KxTcpTransport;

// A framework object whose transport is a hub in this process: every
// instance attached to one hub reaches the others' receivers and services.
// Addresses are 127.0.0.1 with a port per instance. When "kestrion.ini"
// names a readable key file, an instance also reaches the frameworks of
// other processes on this host (KxTcpTransport): it listens on its
// communication port (or reserves a port of its own), sends there what no
// instance of its hub holds, and locates services at the ports the file
// lists. Each instance delivers
// on its own threads (at least 2; a proxy waits for replies on one of them).
class KxInProcessFramework : public KxCACommFramework, public std::enable_shared_from_this<KxInProcessFramework> {
 public:
  static constexpr uint32_t kLoopback = 0x7F000001;

  // An open instance on `hub` with `threads` delivery threads (>= 2).
  static std::shared_ptr<KxInProcessFramework> Create(std::shared_ptr<KxCommHub> hub, int threads = 4);
  ~KxInProcessFramework() override;

  KxErrorCode Open() override;
  KxErrorCode Close() override;
  bool IsOpen() const override;
  void SetCommParameters(const KxCommParameters& parameters) override;
  KxCommParameters GetCommParameters() const override;
  KxErrorCode SetCommunicationPort(uint16_t port) override;
  KxErrorCode Send(KxMessage& message) override;
  KxErrorCode Post(std::unique_ptr<KxMessage> message) override;
  KxErrorCode RegisterService(const KxString& name, KxReceiver* receiver, KxObjectAddress& address,
                              int version) override;
  KxErrorCode DeregisterService(const KxString& name, const KxObjectAddress& address) override;
  KxErrorCode RegisterReceiver(KxReceiver* receiver, KxObjectAddress& address) override;
  KxErrorCode DeregisterReceiver(const KxObjectAddress& address) override;
  KxErrorCode ConnectAndWatch(KxRemoteObject* object) override;
  KxErrorCode StopWatching(KxRemoteObject* object) override;
  bool IsLocal(const KxString& name) override;
  KxErrorCode LocateService(const KxString& name, int proxyVersion, KxObjectAddress& address) override;
  uint32_t GetLocalIPv4() override { return kLoopback; }

  // This instance's address and port (object id 0).
  KxObjectAddress GetEndpoint() const;
  int GetDeliveryThreads() const { return m_threadCount; }

  // Test hook: tells every object watched here whose address is `watched`
  // the status, on a delivery thread, setting its state as the framework
  // would (CONNECTED: up; CONNECTION_LOST, OBJECT_LOST, OBJECT_EXPIRED: down).
  void InjectStatus(const KxObjectAddress& watched, KxConnectionStatus status);

  // Hub calls.
  void Enqueue(std::chrono::milliseconds delay, std::function<void()> task);
  void Deliver(KxMessage& message);
  void ObjectGone(const KxObjectAddress& address);
  void EndpointGone(const KxObjectAddress& endpoint);
  void RetryWatched();
  bool HasReceiver(uint32_t id);
  // The address of a service registered here (transport calls).
  bool FindLocalService(const KxString& name, KxObjectAddress& address);
  // The transport to other processes, or null (no key file, or closed).
  std::shared_ptr<KxTcpTransport> Transport();

 private:
  struct Target;
  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  KxInProcessFramework(std::shared_ptr<KxCommHub> hub, int threads);
  void StartThreads();
  void StopThreads();
  void ThreadMain();
  bool Enter(const std::shared_ptr<Target>& t);
  void Leave(const std::shared_ptr<Target>& t);
  void Retire(const std::shared_ptr<Target>& t);
  // Runs `fn` on a delivery thread against a watched object, if still watched.
  void WatchTask(std::shared_ptr<Target> t, std::function<void(KxRemoteObject*)> fn);
  void Report(const std::shared_ptr<Target>& t, KxConnectionStatus status,
              KxRemoteObject::KxConnectionState state);
  std::vector<std::shared_ptr<Target>> WatchedSnapshot();
  // Locates a watched object that is down again, on a delivery thread.
  void Retry(const std::shared_ptr<Target>& t);

  std::shared_ptr<KxCommHub> m_hub;
  const int m_threadCount;
  kstr::diag::KxLogger m_logger{"CommFramework"};

  mutable std::mutex m_mutex;
  std::condition_variable m_idle;  // a delivery left a target
  std::condition_variable m_work;  // a task arrived or stop
  bool m_open = false;
  bool m_stopping = false;
  uint16_t m_port = 0;
  uint16_t m_requestedPort = 0;
  KxCommParameters m_parameters;
  uint32_t m_nextId = 0;
  uint64_t m_seq = 0;
  std::map<uint32_t, std::shared_ptr<Target>> m_receivers;
  struct ServiceEntry {
    KxObjectAddress address;
    int version;
  };
  std::map<KxString, ServiceEntry> m_services;
  std::vector<std::shared_ptr<Target>> m_watched;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> m_tasks;
  std::vector<std::thread> m_threads;
  std::shared_ptr<KxTcpTransport> m_transport;
  std::atomic<uint64_t> m_retryRounds{0};  // RetryWatched calls so far
};

// Joins framework instances. The filter, when set, sees every message before
// delivery: it returns < 0 to drop it, 0 to deliver it, or a delay in
// milliseconds (tests drop or delay replies with it). Thread-safe.
class KxCommHub {
 public:
  static std::shared_ptr<KxCommHub> Create();
  // The hub of the process's default framework object.
  static std::shared_ptr<KxCommHub> Default();

  void SetFilter(std::function<int(const KxMessage&)> filter);
  std::function<int(const KxMessage&)> GetFilter();

  // Attaches an instance at `port` (0: the next free one); returns the port.
  uint16_t Attach(const std::shared_ptr<KxInProcessFramework>& f, uint16_t port);
  void Detach(uint16_t port);
  std::shared_ptr<KxInProcessFramework> Find(const KxObjectAddress& address);
  std::vector<std::shared_ptr<KxInProcessFramework>> Instances();

 private:
  std::mutex m_mutex;
  uint16_t m_nextPort = 40000;
  std::map<uint16_t, std::weak_ptr<KxInProcessFramework>> m_instances;
  std::function<int(const KxMessage&)> m_filter;
};

#endif
