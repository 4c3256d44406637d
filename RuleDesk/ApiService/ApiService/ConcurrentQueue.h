#ifndef RULEDESK_CONCURRENTQUEUE_H
#define RULEDESK_CONCURRENTQUEUE_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <queue>

// A small blocking FIFO queue. Once stopped, pops return without an element.
// Thread-safe.
template <class T>
class concurrent_queue {
 public:
  void push(const T& data) {
    {
      boost::lock_guard<boost::mutex> lock(the_mutex);
      the_queue.push(data);
    }
    the_condition_variable.notify_one();
  }
  bool empty() const {
    boost::lock_guard<boost::mutex> lock(the_mutex);
    return the_queue.empty();
  }
  // False when empty or stopped; otherwise moves the front element out.
  bool try_pop(T& popped) {
    boost::lock_guard<boost::mutex> lock(the_mutex);
    if (the_queue.empty() || m_stop) return false;
    popped = std::move(the_queue.front());
    the_queue.pop();
    return true;
  }
  // Waits for an element; returns without one when stopped.
  void wait_and_pop(T& popped) {
    boost::unique_lock<boost::mutex> lock(the_mutex);
    while (the_queue.empty() && !m_stop) the_condition_variable.wait(lock);
    if (m_stop) return;
    popped = std::move(the_queue.front());
    the_queue.pop();
  }
  // Stops the queue and wakes one waiter with `wakeUp` pushed under the lock.
  void stop(const T& wakeUp) {
    {
      boost::lock_guard<boost::mutex> lock(the_mutex);
      m_stop = true;
      the_queue.push(wakeUp);
    }
    the_condition_variable.notify_one();
  }

 private:
  std::queue<T, std::deque<T>> the_queue;
  mutable boost::mutex the_mutex;
  boost::condition_variable the_condition_variable;
  bool m_stop = false;  // guarded by the_mutex
};

#endif
