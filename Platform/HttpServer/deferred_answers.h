#ifndef KX_HTTPSERVER_DEFERRED_ANSWERS_H
#define KX_HTTPSERVER_DEFERRED_ANSWERS_H

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace httpserver {

// Connections whose queued answer waits, suspended, until its time: no
// server thread is held meanwhile. A thread of its own resumes them.
//
// Threads: start and stop on the server's owner (stop before the daemon
// stops: libmicrohttpd must not stop with a connection suspended); defer
// from the request handlers, at any time.
class deferred_answers {
 public:
  deferred_answers() = default;
  ~deferred_answers() { stop(); }
  deferred_answers(const deferred_answers&) = delete;
  deferred_answers& operator=(const deferred_answers&) = delete;

  void start();
  // Suspends the connection (its answer queued by the calling handler)
  // until `delay` has passed; false, and nothing suspended, when not started
  // or once stop has begun.
  bool defer(MHD_Connection* connection, std::chrono::milliseconds delay);
  // Resumes every waiting connection now and ends the thread.
  void stop();

 private:
  void run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_running = false;  // guarded by m_lock
  std::multimap<std::chrono::steady_clock::time_point, MHD_Connection*> m_waiting;  // guarded by m_lock
  std::thread m_thread;
};

}  // namespace httpserver

#endif
