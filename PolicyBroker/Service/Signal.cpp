#include "Signal.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "BasicException.h"
#include "Global.h"
#include "LoggerFactory.h"
#include "Thread.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

SigSet g_HandledSignals;

// Set by the signal thread once its own code runs: the thread's start-up in
// the C library and the sanitizers' run time, which takes their locks, is
// over by then.
std::atomic<bool> g_SignalThreadRunning{false};

// Never destroyed: the signal thread is detached and takes signals until the
// process has ended, static destruction at exit included.
SignalHandlerTable& Table() {
  static SignalHandlerTable* const table = new SignalHandlerTable;
  return *table;
}

void SendSignal(Signal::Type type) {
  if (!Table().Dispatch(type)) _exit(type);
}

std::uintptr_t SignalJob() {
  g_SignalThreadRunning.store(true, std::memory_order_release);
  try {
    for (;;) {
      switch (g_HandledSignals.Wait()) {
        case SIGQUIT:
          SendSignal(Signal::Quit);
          break;
        case SIGTERM:
          SendSignal(Signal::Terminate);
          break;
        case SIGINT:
          SendSignal(Signal::Interrupt);
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    DIAG_LOG(Logger::LoggerFactory<Global>::GetLogger(), diag::LV_ERROR,
             "Fatal exception while handling signal: " << DescribeException(e));
    _exit(1);
  }
}

}  // namespace

SigSet::SigSet() {
  if (sigemptyset(&m_Set) != 0) throw SysException("sigemptyset", errno);
}

void SigSet::Add(int signal) {
  if (sigaddset(&m_Set, signal) != 0) throw SysException("sigaddset", errno);
}

void SigSet::SetThreadMask(int how, SigSet* previous) const {
  int rc = pthread_sigmask(how, &m_Set, previous ? &previous->m_Set : nullptr);
  if (rc != 0) throw SysException("pthread_sigmask", rc);
}

void SigSet::SetProcessMask(int how, SigSet* previous) const {
  if (sigprocmask(how, &m_Set, previous ? &previous->m_Set : nullptr) != 0) throw SysException("sigprocmask", errno);
}

int SigSet::Wait() const {
  int signal = 0;
  int rc = sigwait(&m_Set, &signal);
  if (rc != 0) throw SysException("sigwait", rc);
  return signal;
}

void SignalHandlerTable::Add(SignalHandler_t* handler, void* param) {
  Lock<Mutex> lock(m_Mutex);
  m_Handlers.push_back(Entry{handler, param});
}

void SignalHandlerTable::Remove(SignalHandler_t* handler, void* param) {
  Lock<Mutex> lock(m_Mutex);
  const Entry entry{handler, param};
  m_Handlers.erase(std::remove(m_Handlers.begin(), m_Handlers.end(), entry), m_Handlers.end());
}

bool SignalHandlerTable::Dispatch(Signal::Type type) {
  Lock<Mutex> lock(m_Mutex);
  for (auto it = m_Handlers.rbegin(); it != m_Handlers.rend(); ++it) {
    if (it->Invoke(type)) return true;
  }
  return false;
}

void InitSignalHandler() {
  g_HandledSignals.Add(SIGINT);
  g_HandledSignals.Add(SIGTERM);
  g_HandledSignals.Add(SIGQUIT);
  g_HandledSignals.SetThreadMask(SIG_BLOCK, nullptr);
  Table();  // made before the thread that uses it
  g_SignalThreadRunning.store(false, std::memory_order_relaxed);  // a forked child's copy says nothing of its own
  Thread::Start(&SignalJob)->Detach();
  // The daemon forks soon after: a fork while the thread still starts would
  // leave a lock its start-up holds held for ever in the child, which hung
  // at its next allocation (now and then under load, in the sanitizer build).
  while (!g_SignalThreadRunning.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void SetSignalHandler(SignalHandler_t* handler, void* param, bool add) {
  if (add) {
    Table().Add(handler, param);
  } else {
    Table().Remove(handler, param);
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
