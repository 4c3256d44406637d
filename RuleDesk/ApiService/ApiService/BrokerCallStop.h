#ifndef RULEDESK_BROKERCALLSTOP_H
#define RULEDESK_BROKERCALLSTOP_H

#include <mutex>
#include <thread>
#include <vector>

// The threads of the service whose calls to the policy broker a stop ends
// at once, so that a broker that hangs does not hold the stop for its
// answer time-out. A thread is one while it holds a Member; Stop ends the
// call each such thread waits in (connecting or reading an answer) and makes
// every later call of it fail at once, with the remote datastore's
// "interrupted" CommException; a thread that becomes one after Stop is
// stopped as it joins. Reset (no Member alive) is for a service started
// again in the same process. Thread-safe.
class BrokerCallStop {
 public:
  // Makes the constructing thread one until destroyed; keep it for the rest
  // of the thread's life (the thread is stopped for good).
  class Member {
   public:
    explicit Member(BrokerCallStop& stop);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    BrokerCallStop& m_stop;
  };

  void Stop();
  void Reset();

 private:
  std::mutex m_lock;
  std::vector<std::thread::id> m_members;  // guarded by m_lock
  bool m_stopped = false;                  // guarded by m_lock
};

#endif
