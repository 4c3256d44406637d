#ifndef KXCOMMEVENT_H
#define KXCOMMEVENT_H

#include <chrono>
#include <condition_variable>
#include <mutex>

// A manual-reset event: Post wakes every waiter and stays set until Reset.
class KxCommEvent {
 public:
  void Post() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_set = true;
    }
    m_cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_set = false;
  }
  // True when posted within `timeout` (steady clock).
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_cv.wait_for(lk, timeout, [this] { return m_set; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

#endif
