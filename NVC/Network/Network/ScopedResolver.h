#ifndef KXNETTEST_SCOPEDRESOLVER_H
#define KXNETTEST_SCOPEDRESOLVER_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KxInetAddress.h"
#include "KxResolver.h"

namespace kxnettest {

// Tests: while it lives, every name lookup of the process is answered from
// its table, so no test reaches real DNS. A name the table does not hold
// fails as an unresolvable name does; an address without a name fails to
// reverse-resolve. A held name (or address text, for reverse lookups) makes
// its lookups wait until released; Lookups counts both kinds. The
// destructor releases every held name, waits for the waiting lookups and
// puts the previous resolver back. Thread-safe.
// Lookups honour ResolveWithin's deadline.
class ScopedResolver : public KxResolver {
 public:
  ScopedResolver() : m_previous(KxResolver::Install(this)) {}
  ~ScopedResolver() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closing = true;
    m_held.clear();
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_waiting.empty(); });
    lock.unlock();
    KxResolver::Install(m_previous);
  }
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

  // `name` resolves to these numeric addresses.
  void Add(const std::string& name, const std::vector<std::string>& addresses) {
    std::vector<KxInetAddress> parsed;
    for (const std::string& text : addresses) {
      KxInetAddress address;
      if (KxInetAddress::CheckForNumeric(text, address)) parsed.push_back(address);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names[name] = parsed;
  }
  // The numeric `address` reverse-resolves to `name`.
  void AddReverse(const std::string& address, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reverse[address] = name;
  }
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(name);
    m_cv.notify_all();
  }
  // Waits up to `ms` until `count` lookups of `name` are waiting.
  bool WaitForWaiting(const std::string& name, size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_waiting.count(name) >= count; });
  }
  // Every later answer, forward and reverse, comes after `delay` (a slow
  // name server, for benchmarks).
  void SetAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay = delay;
  }
  size_t Lookups(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_lookups.find(name);
    return found == m_lookups.end() ? 0 : found->second;
  }

  std::vector<KxInetAddress> Resolve(const std::string& name, bool v4Only) override {
    bool timedOut = false;
    return ResolveWithin(name, v4Only, 0, timedOut);
  }
  // The delay and a hold end at `deadlineMs` (0: never), as the system's
  // lookup gives up then: empty, `timedOut` set.
  std::vector<KxInetAddress> ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                           bool& timedOut) override {
    const Time deadline = deadlineMs > 0 ? Now() + std::chrono::milliseconds(deadlineMs) : Time::max();
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_lookups[name];
    timedOut = !Delay(lock, name, deadline) || !WaitWhileHeld(lock, name, deadline);
    std::vector<KxInetAddress> found;
    if (timedOut) return found;
    auto entry = m_names.find(name);
    if (entry == m_names.end()) return found;
    for (const KxInetAddress& address : entry->second) {
      if (!v4Only || address.IsV4()) found.push_back(address);
    }
    return found;
  }
  bool ReverseResolve(const KxInetAddress& address, std::string& name, std::string& error) override {
    KxInetAddress plain(address);
    plain.SetPort(0);
    std::string key = plain.ToString();
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_lookups[key];
    Delay(lock, key, Time::max());
    WaitWhileHeld(lock, key, Time::max());
    auto entry = m_reverse.find(key);
    if (entry == m_reverse.end()) {
      error = "no name in the test table";
      return false;
    }
    name = entry->second;
    return true;
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  static Time Now() { return std::chrono::steady_clock::now(); }

  // Waits while `name` (an address text for reverse lookups) is held;
  // false when `deadline` came first.
  bool WaitWhileHeld(std::unique_lock<std::mutex>& lock, const std::string& name, Time deadline) {
    if (!m_held.count(name)) return true;
    auto waiting = m_waiting.insert(name);
    m_cv.notify_all();
    const auto released = [&] { return m_held.count(name) == 0; };
    bool done = true;
    if (deadline == Time::max()) {
      m_cv.wait(lock, released);
    } else {
      done = m_cv.wait_until(lock, deadline, released);
    }
    m_waiting.erase(waiting);
    m_cv.notify_all();
    return done;
  }

  // The answer delay, counted as waiting; false when `deadline` came first.
  // Ends early when the resolver goes.
  bool Delay(std::unique_lock<std::mutex>& lock, const std::string& name, Time deadline) {
    if (m_delay.count() <= 0) return true;
    const Time answer = Now() + m_delay;
    auto waiting = m_waiting.insert(name);
    m_cv.notify_all();
    const Time until = std::min(answer, deadline);
    m_cv.wait_until(lock, until, [&] { return m_closing || Now() >= until; });
    m_waiting.erase(waiting);
    m_cv.notify_all();
    return m_closing || answer <= deadline;
  }

  KxResolver* m_previous;
  std::chrono::milliseconds m_delay{0};
  bool m_closing = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, std::vector<KxInetAddress>> m_names;
  std::map<std::string, std::string> m_reverse;
  std::set<std::string> m_held;
  std::multiset<std::string> m_waiting;
  std::map<std::string, size_t> m_lookups;
};

}  // namespace kxnettest

#endif
