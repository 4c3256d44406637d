#ifndef KSTR_POLICYBROKER_SERVICE_STOPEVENT_H
#define KSTR_POLICYBROKER_SERVICE_STOPEVENT_H

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The server-wide stop signal: a pipe whose read end becomes readable for
// good once Signal() wrote into it. Never reset, never read. Signal and Test
// may be called from any thread.
class StopEvent {
 public:
  // SysException "pipe" when the pipe cannot be made.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Signal();
  // True once signalled (a zero-time poll of the read end).
  bool Test() const;
  int ReadFD() const { return m_Pipe[0]; }

 private:
  int m_Pipe[2];
};

// Carried by each socket holder and connection; the waits take it.
class SocketWaiter {};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
