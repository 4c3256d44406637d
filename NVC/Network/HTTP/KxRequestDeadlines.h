#ifndef KXREQUESTDEADLINES_H
#define KXREQUESTDEADLINES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class KxHttpRequest;

// Bounds the time a request may take to arrive. The idle time-out bounds each
// read; a client sending one byte at a time (or stalling a TLS handshake, or
// dripping a TLS record into one blocking read) would pass every read and
// hold its worker. A request is watched from before its first read until it
// is dispatched; one still watched at its deadline is expired (its Expire
// shuts the socket down, which ends the blocked read) and counted.
//
// Time is the steady clock: socket waits follow real time.
//
// Threading: Watch and Unwatch from any thread. Expire runs on the watcher's
// own thread under the watcher's lock, so it never reaches a request that
// Unwatch has returned for. The thread starts with the first Watch and ends
// in the destructor.
class KxRequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  KxRequestDeadlines() = default;
  ~KxRequestDeadlines();
  KxRequestDeadlines(const KxRequestDeadlines&) = delete;
  KxRequestDeadlines& operator=(const KxRequestDeadlines&) = delete;

  void Watch(KxHttpRequest* request, Clock::time_point deadline);
  // Returns once `request` is no longer watched and no Expire of it runs.
  void Unwatch(KxHttpRequest* request);
  // Requests expired so far.
  std::uint64_t Expired() const { return m_expired; }

 private:
  void Run();

  std::mutex m_lock;  // m_watched, m_stop, m_thread's start
  std::condition_variable m_changed;
  std::map<KxHttpRequest*, Clock::time_point> m_watched;
  bool m_stop = false;
  std::thread m_thread;
  std::atomic<std::uint64_t> m_expired{0};
};

#endif
