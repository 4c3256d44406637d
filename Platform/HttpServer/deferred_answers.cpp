/*
 * Holds suspended connections in a map ordered by due time and resumes them from one thread.
 * defer() adds an entry and wakes that thread, which takes out what is due, resumes it and sleeps
 * until the next time. Clearing m_running makes every entry due at once.
 */
#include "deferred_answers.h"

namespace httpserver {

void deferred_answers::start() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_running) return;
  m_running = true;
  m_thread = std::thread([this] { run(); });
}

bool deferred_answers::defer(MHD_Connection* connection, std::chrono::milliseconds delay) {
  // Suspended under the lock: the thread never resumes one not yet suspended.
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_running) return false;
  MHD_suspend_connection(connection);
  m_waiting.emplace(std::chrono::steady_clock::now() + delay, connection);
  // The new entry may be due before the one the thread is sleeping for.
  m_wake.notify_all();
  return true;
}

void deferred_answers::stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_running = false;
    m_wake.notify_all();
  }
  // Joined with the lock released, since run() needs it to drain the map.
  if (m_thread.joinable()) m_thread.join();
}

void deferred_answers::run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    std::vector<MHD_Connection*> due;
    const auto now = std::chrono::steady_clock::now();
    while (!m_waiting.empty() && (!m_running || m_waiting.begin()->first <= now)) {
      due.push_back(m_waiting.begin()->second);
      m_waiting.erase(m_waiting.begin());
    }
    const bool ending = !m_running;
    if (!due.empty()) {
      // Outside the lock; still before stop() returns, as it joins this thread.
      lock.unlock();
      for (MHD_Connection* c : due) MHD_resume_connection(c);
      lock.lock();
      // The map and m_running may have changed while unlocked, so look again before sleeping or
      // ending.
      continue;
    }
    if (ending) return;
    if (m_waiting.empty()) {
      m_wake.wait(lock);
    } else {
      m_wake.wait_until(lock, m_waiting.begin()->first);
    }
  }
}

}  // namespace httpserver
