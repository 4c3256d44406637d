#ifndef KXCATENGINETESTSUPPORT_H
#define KXCATENGINETESTSUPPORT_H

// Test-only helpers for the engine client (tests and benchmarks): a server
// manager that lists "Rule Desk" servers and fires notices on demand; an
// event loop on the calling thread for the loop's client, and a waiter that
// keeps its answers.

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "FakeService.h"
#include "KxCatEngineLoopClient.h"
#include "KxEventLoop.h"
#include "KxInetAddress.h"
#include "KxServiceTestSupport.h"

namespace kxenginetest {

inline KxServer_wt RuleDesk(const char* ipText, KxServer_wt::State state) {
  KxServer_wt s;
  s.name = L"Rule Desk";
  s.ip = KxInetAddress(std::string(ipText)).GetIpAddress(false);
  s.state = state;
  return s;
}

// Lists `servers` for the kind "Rule Desk" (one running on 127.0.0.1 at
// first) and counts the listings. Installed for KxServerManagerBase while it
// lives: construct it before the agent.
class RuleDeskServers : public kxtest::FakeServerManager {
 public:
  RuleDeskServers() : m_install(this) {}

  KxErrorCode GetServers(const KxWString& kind, std::vector<KxServer_wt>& out) override {
    Record("GetServers");
    std::lock_guard<std::mutex> lock(m_mutex);
    out.clear();
    if (kind == L"Rule Desk") out = m_servers;
    return 0;
  }
  void Set(std::vector<KxServer_wt> servers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_servers = std::move(servers);
  }
  void Fire(const KxWString& key) { Notify(key, nullptr); }
  // The engine host stops and starts again on 127.0.0.1: an agent told of
  // it closes its idle connections.
  void StopAndStart() {
    Set({});
    Fire(L"StateChange");
    Set({RuleDesk("127.0.0.1", KxServer_wt::RUNNING)});
    Fire(L"StateChange");
  }

 private:
  std::vector<KxServer_wt> m_servers{RuleDesk("127.0.0.1", KxServer_wt::RUNNING)};
  kxtest::FakeService<KxServerManagerBase> m_install;
};

// The calling thread's event loop while it lives: RunUntil serves the
// watched descriptors until `done()` holds (false after 20 s).
class TestEventLoop : public KxEventLoop {
 public:
  TestEventLoop() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) { SetCurrent(this); }
  ~TestEventLoop() {
    SetCurrent(nullptr);
    ::close(m_epoll);
  }
  TestEventLoop(const TestEventLoop&) = delete;
  TestEventLoop& operator=(const TestEventLoop&) = delete;
  bool Watch(int fd, std::uint32_t events, Watcher* watcher) override {
    epoll_event e{};
    e.events = events;
    e.data.ptr = watcher;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e) == 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  }
  void Unwatch(int fd) override { ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); }
  template <class Done>
  bool RunUntil(Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      epoll_event events[16];
      const int n = ::epoll_wait(m_epoll, events, 16, 20);
      for (int i = 0; i < n; ++i) static_cast<Watcher*>(events[i].data.ptr)->OnEvents(events[i].events);
    }
    return true;
  }

 private:
  int m_epoll;
};

struct AnswerList : KxCatEngineLoopClient::Waiter {
  void Answered(KxCatEngineLoopClient::Answer& answer) override { answers.push_back(std::move(answer)); }
  std::vector<KxCatEngineLoopClient::Answer> answers;
};

}  // namespace kxenginetest

#endif
