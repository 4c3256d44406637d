#ifndef KXBROVLEWAITER_H
#define KXBROVLEWAITER_H

#include <atomic>
#include <chrono>

#include "KxEvent.h"
#include "KxMethodCallback.h"
#include "KxService.h"
#include "KxSmartProxy.h"
#include "KxTimePeriod.h"

// Waits until the service of interface T reports itself connected. Init
// registers a "Connection" callback with the service and asks for its
// version (which makes the framework connect); CONNECTED posts the event.
// StopWaiting ends a wait at once (Wait then answers false). The callback is
// deregistered on destruction. Wait and StopWaiting may run on different
// threads; Init and destruction on one.
template <class T>
class KxBrovleWaiter {
 public:
  KxBrovleWaiter() : m_proxy(NONE), m_callback(this, &KxBrovleWaiter::Execute) {}
  ~KxBrovleWaiter() {
    if (m_isInit) m_proxy->DeregisterCallback(CONNECTION_CALLBACK, &m_callback);
  }
  KxBrovleWaiter(const KxBrovleWaiter&) = delete;
  KxBrovleWaiter& operator=(const KxBrovleWaiter&) = delete;

  void Init() {
    if (m_isInit) return;
    m_proxy->RegisterCallback(CONNECTION_CALLBACK, &m_callback);
    int version = 0;
    m_proxy->GetVersion(version);  // the answer does not matter
    m_isInit = true;
  }

  // True when the service connected within `timeout` and nobody stopped the wait.
  bool Wait(const KxTimePeriod& timeout) {
    Init();
    bool posted = m_event.Wait(timeout);
    return m_stopWaiting ? false : posted;
  }

  void StopWaiting() {
    m_stopWaiting = true;
    m_event.Post();
  }
  bool WasStopped() const { return m_stopWaiting; }

  void Execute(KxConnectionStatus status) {
    if (status == KxRemoteObject::CONNECTED) m_event.Post();
  }

  KxSmartProxy<T> m_proxy;
  KxMethodConnectionCallback<KxBrovleWaiter> m_callback;
  KxEvent m_event;
  std::atomic<bool> m_stopWaiting{false};
  bool m_isInit = false;
};

#endif
