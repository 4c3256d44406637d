#ifndef KXARESRESOLVER_H
#define KXARESRESOLVER_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxResolver.h"

struct ares_addrinfo;

// Forward lookups through c-ares on one thread of its own: however many
// lookups are in flight, they cost that thread and the channel's few
// sockets, and each caller waits no longer than its deadline. The system's
// configuration is read as getaddrinfo reads it (/etc/resolv.conf's servers,
// search list and options; the hosts file first when the system's order
// says so), unless `servers` names the name servers ("127.0.0.1:5353,...",
// for tests); the hosts file is read either way. Reverse lookups are the
// system's (KxResolver's). A caller that gives up leaves its lookup to end
// on the thread by the channel's own time-outs. Thread-safe.
class KxAresResolver : public KxResolver {
 public:
  // Starts the thread; throws KxNetworkException naming the cause when the
  // channel cannot be set up or the thread cannot start.
  explicit KxAresResolver(const std::string& servers = std::string());
  // Ends the thread; lookups still waiting end as timed out.
  ~KxAresResolver() override;
  KxAresResolver(const KxAresResolver&) = delete;
  KxAresResolver& operator=(const KxAresResolver&) = delete;

  // Waits as long as the channel's own time-outs.
  std::vector<KxInetAddress> Resolve(const std::string& name, bool v4Only) override;
  // `deadlineMs` <= 0 waits as Resolve does. A lookup that fails or that the
  // channel gave up on answers empty, not timed out.
  std::vector<KxInetAddress> ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                           bool& timedOut) override;

 private:
  struct Lookup;

  void Run();
  // On the thread: starts the lookups asked since the last turn.
  void StartSubmitted();
  void Wake();
  static void Answered(void* arg, int status, int timeouts, ares_addrinfo* result);
  static void SocketState(void* data, int fd, int readable, int writable);

  void* m_channel = nullptr;  // ares_channel; the thread's alone while it runs
  int m_wakeFd = -1;          // an eventfd that wakes the thread
  // The channel's sockets: fd to (readable, writable) interest. The thread's.
  std::map<int, std::pair<bool, bool>> m_sockets;
  std::mutex m_lock;  // guards the members below and every Lookup's result
  std::vector<std::shared_ptr<Lookup>> m_submitted;
  bool m_stopping = false;
  int m_callers = 0;              // inside ResolveWithin
  std::condition_variable m_left;  // the last caller left while stopping
  std::thread m_thread;  // last: starts once the rest is ready
};

#endif
