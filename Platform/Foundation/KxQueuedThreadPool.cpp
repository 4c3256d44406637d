/*
 * Runs queued work on threads made as needed, with one mutex guarding all changing state.
 * QueueWork appends an entry and signals m_work; a worker takes the front one, notes it in
 * m_running, runs it unlocked, then clears the note and signals m_done, on which Withdraw waits.
 */
#include "KxQueuedThreadPool.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace kstr {
namespace NVC {
namespace Base {

// Out-of-range counts are pulled in: maxThreads 0 with startThreads 5 gives 1 and 1.
KxQueuedThreadPool::KxQueuedThreadPool(int maxThreads, int startThreads, std::size_t queueBound, int, int, bool)
    : m_maxThreads(std::max(1, maxThreads)),
      m_startThreads(std::clamp(startThreads, 0, std::max(1, maxThreads))),
      m_queueBound(queueBound) {}

KxQueuedThreadPool::~KxQueuedThreadPool() { Stop(); }

bool KxQueuedThreadPool::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return false;
  m_started = true;
  while (static_cast<int>(m_threads.size()) < m_startThreads) AddWorker();
  return true;
}

void KxQueuedThreadPool::AddWorker() {
  m_running.push_back(nullptr);
  // Slot i of m_running belongs to thread i: the index is the size before this thread is added, 0
  // for the first.
  m_threads.emplace_back(&KxQueuedThreadPool::Worker, this, m_threads.size());
}

int KxQueuedThreadPool::QueueWork(KxRunnable* work) {
  if (!work) return 1;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_started || m_stopped) return 1;
  if (m_queueBound != 0 && m_queue.size() >= m_queueBound) return 2;
  // The new entry counts in the test below: with one worker idle and one entry not yet taken, it
  // makes 2 against 1, and a worker is added if the maximum allows.
  m_queue.push_back(work);
  // Every waiting entry needs a free worker of its own, as a run may hold
  // its thread for long.
  if (static_cast<int>(m_queue.size()) > m_idle && static_cast<int>(m_threads.size()) < m_maxThreads) AddWorker();
  m_work.notify_one();
  return 0;
}

bool KxQueuedThreadPool::Withdraw(KxRunnable* work) {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool removed = false;
  // Repeats because a run may queue `work` again before it ends, as KxQueueWithTask's runner does;
  // each wake-up clears new entries before looking at m_running.
  for (;;) {
    const auto end = std::remove(m_queue.begin(), m_queue.end(), work);
    removed = removed || end != m_queue.end();
    m_queue.erase(end, m_queue.end());
    if (std::find(m_running.begin(), m_running.end(), work) == m_running.end()) return removed;
    m_done.wait(lock);
  }
}

void KxQueuedThreadPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_queue.clear();
    // Moved out so that the joins happen without the lock, which workers need to leave their loop.
    threads.swap(m_threads);
    m_work.notify_all();
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

int KxQueuedThreadPool::GetThreadCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Slots stay after Stop has emptied m_threads, so the count does not fall.
  return static_cast<int>(m_running.size());
}

std::size_t KxQueuedThreadPool::GetQueueSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

void KxQueuedThreadPool::Worker(std::size_t index) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_work.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
    --m_idle;
    if (m_stopped) return;
    KxRunnable* work = m_queue.front();
    m_queue.pop_front();
    m_running[index] = work;
    lock.unlock();
    // An exception leaving a thread function would end the process; caught here, the worker still
    // clears its slot and wakes Withdraw.
    try {
      work->Run();
    } catch (const std::exception& e) {
      std::cerr << "KxQueuedThreadPool: a run threw: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "KxQueuedThreadPool: a run threw" << std::endl;
    }
    lock.lock();
    m_running[index] = nullptr;
    m_done.notify_all();
  }
}

}  // namespace Base
}  // namespace NVC
}  // namespace kstr
