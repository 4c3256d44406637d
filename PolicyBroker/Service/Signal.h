#ifndef KSTR_POLICYBROKER_SERVICE_SIGNAL_H
#define KSTR_POLICYBROKER_SERVICE_SIGNAL_H

#include <csignal>
#include <cstdint>
#include <deque>

#include "Mutex.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

struct Signal {
  enum Type : std::int32_t { Interrupt = 1, Quit = 2, Terminate = 3 };
};

// True when the handler has taken the signal.
typedef bool SignalHandler_t(Signal::Type type, void* param);

// A sigset_t; every call failure throws SysException with the call's name.
class SigSet {
 public:
  SigSet();
  void Add(int signal);
  // Applies the set to the calling thread's (or the process's) mask; `how`
  // is SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK; the old mask goes to `previous`.
  void SetThreadMask(int how, SigSet* previous) const;
  void SetProcessMask(int how, SigSet* previous) const;
  // The next pending signal of the set.
  int Wait() const;
  const sigset_t& Get() const { return m_Set; }

 private:
  sigset_t m_Set;
};

// Handlers in registration order; a signal is offered newest first until one
// takes it. Handlers run on the signal thread with the table locked, so they
// must not add or remove handlers.
class SignalHandlerTable {
 public:
  struct Entry {
    SignalHandler_t* m_Handler;
    void* m_Param;
    bool operator==(const Entry& o) const { return m_Handler == o.m_Handler && m_Param == o.m_Param; }
    bool Invoke(Signal::Type type) const { return m_Handler(type, m_Param); }
  };
  typedef std::deque<Entry> HandlerList;

  void Add(SignalHandler_t* handler, void* param);
  // Removes every entry equal to the pair.
  void Remove(SignalHandler_t* handler, void* param);
  bool Dispatch(Signal::Type type);

 private:
  Mutex m_Mutex;
  HandlerList m_Handlers;
};

// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread (and so in every
// thread it starts later) and starts the detached signal thread, returning
// once that thread runs its own code (so the process may fork then). A
// signal no handler takes ends the process at once with status 1, 2 or 3.
void InitSignalHandler();
// Adds (`add`) or removes the pair in the process's handler table.
void SetSignalHandler(SignalHandler_t* handler, void* param, bool add);

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
