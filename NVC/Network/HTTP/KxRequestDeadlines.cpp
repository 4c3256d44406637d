/*
 * One thread, started by the first Watch, sleeps until the earliest deadline, expires what is due
 * and drops it from the map. Watch wakes it because a new deadline may come sooner; the destructor
 * sets m_stop under the lock, then joins.
 */
#include "KxRequestDeadlines.h"

#include "KxHttpRequest.h"

KxRequestDeadlines::~KxRequestDeadlines() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void KxRequestDeadlines::Watch(KxHttpRequest* request, Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_watched[request] = deadline;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  m_changed.notify_all();
}

void KxRequestDeadlines::Unwatch(KxHttpRequest* request) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_watched.erase(request);
}

void KxRequestDeadlines::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stop) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = m_watched.begin(); it != m_watched.end();) {
      if (it->second <= now) {
        // Runs under m_lock, so an Unwatch on another thread returns only once Expire is done.
        // Expire must not call Watch or Unwatch, which lock the same mutex.
        it->first->Expire();
        ++m_expired;
        it = m_watched.erase(it);
      } else {
        if (it->second < next) next = it->second;
        ++it;
      }
    }
    if (next == Clock::time_point::max())
      m_changed.wait(lock);
    else
      m_changed.wait_until(lock, next);
  }
}
