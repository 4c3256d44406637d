#ifndef KSTR_MESSAGEQUEUE_H
#define KSTR_MESSAGEQUEUE_H

#include <cstdint>
#include <deque>
#include <utility>

#include "Monitor.h"

namespace kstr {

// A first-in first-out queue of T guarded by a Monitor; any number of
// producers and consumers. Destroying the queue releases what is left in it.
// Failures of the underlying calls throw SysException.
template <class T>
class MessageQueue {
 public:
  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  void Put(T item) {
    Lock<Monitor> lock(m_monitor);
    m_items.push_back(std::move(item));
    // Every waiter takes an item when it wakes, so one wake-up per item
    // serves; waking all would only cost each idle waiter a turn.
    m_monitor.Notify();
  }

  // Blocks until an item is there and removes the first one.
  T Get() {
    Lock<Monitor> lock(m_monitor);
    while (m_items.empty()) m_monitor.Wait();
    return Take();
  }

  // Waits up to `milliseconds` for an item, counted from the call: a
  // wake-up that finds the queue empty (another waiter took the item) does
  // not start the wait again. False when the time passed with it empty.
  bool GetWithTimeout(std::int64_t milliseconds, T& out) {
    Lock<Monitor> lock(m_monitor);
    const timespec deadline = Monitor::DeadlineAfter(milliseconds);
    while (m_items.empty()) {
      if (!m_monitor.WaitUntil(deadline) && m_items.empty()) return false;
    }
    out = Take();
    return true;
  }

  std::size_t Size() const {
    Lock<Monitor> lock(m_monitor);
    return m_items.size();
  }

 private:
  T Take() {
    T item = std::move(m_items.front());
    m_items.pop_front();
    return item;
  }

  mutable Monitor m_monitor;
  std::deque<T> m_items;
};

}  // namespace kstr

#endif
