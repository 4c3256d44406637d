/*
 * Runs callbacks when they fall due, on a thread of its own or, in manual mode, from FireDue
 * against a clock that AdvanceManual moves. Requests are sorted by due time, so the first entry is
 * always the next to run. Both ways go through RunOneDue, which releases m_mutex during the
 * callback, so a callback may itself add or remove requests. m_changed wakes the thread for new
 * requests and for stopping, and wakes DeregisterRequest when a run ends.
 */
#include "KxTimer.h"

#include "Clock.h"
#include "KxCallback.h"
#include "KxCommException.h"
#include "KxTimeAndDate.h"

using std::chrono::milliseconds;

KxTimer::KxTimer() {
  std::unique_lock<std::mutex> lk(m_mutex);
  StartThread();
}

KxTimer::~KxTimer() {
  std::unique_lock<std::mutex> lk(m_mutex);
  StopThread(lk);
}

KxTimer& KxTimer::GetDefault() {
  static KxTimer* s_timer = new KxTimer();  // left alive: static destructors may still deregister
  return *s_timer;
}

void KxTimer::StartThread() {
  m_stop = false;
  m_thread = std::thread(&KxTimer::ThreadMain, this);
}

// Needs lk held and returns with it held, but releases it for the join, since the thread must take
// m_mutex to see m_stop. State read before the call may have changed after it.
void KxTimer::StopThread(std::unique_lock<std::mutex>& lk) {
  if (!m_thread.joinable()) return;
  m_stop = true;
  m_changed.notify_all();
  std::thread t = std::move(m_thread);
  lk.unlock();
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // stopped from one of its own callbacks: it ends after that run
  } else {
    t.join();
  }
  lk.lock();
}

KxTimer::TimePoint KxTimer::NowLocked() const { return m_manual ? m_manualNow : std::chrono::steady_clock::now(); }

KxErrorCode KxTimer::Add(milliseconds delay, milliseconds period, Type type, KxCallback* cb) {
  if (!cb) return ERR_CALLBACK_NOT_FOUND;
  // A time already past becomes due at once.
  if (delay.count() < 0) delay = milliseconds(0);
  // A continuous request with period 0 would be due again at the same instant, and FireDue would
  // never finish in manual mode.
  if (period.count() < 1) period = milliseconds(1);
  std::lock_guard<std::mutex> g(m_mutex);
  m_requests.emplace(NowLocked() + delay, Request{cb, period, type});
  m_changed.notify_all();
  return 0;
}

KxErrorCode KxTimer::RegisterRequest(const KxTimePeriod& firstDelay, uint32_t periodMs, Type type,
                                     KxCallback* callback) {
  return Add(milliseconds(firstDelay.MilliSeconds()), milliseconds(periodMs), type, callback);
}

KxErrorCode KxTimer::RegisterRequest(uint32_t periodMs, Type type, KxCallback& callback) {
  return Add(milliseconds(periodMs), milliseconds(periodMs), type, &callback);
}

KxErrorCode KxTimer::RegisterOneTimeRequest(const timespec& when, KxCallback& callback) {
  timespec now = kstr::Clock::Now();
  // From 10.9 s to 12.2 s this gives 2 * 1000 - 700 = 1300 ms. The delay is fixed here, so a later
  // change of the wall clock does not move the request.
  int64_t ms = (int64_t(when.tv_sec) - now.tv_sec) * 1000 + (when.tv_nsec - now.tv_nsec) / 1000000;
  return Add(milliseconds(ms), milliseconds(1), ONE_TIME, &callback);
}

KxErrorCode KxTimer::RegisterOneTimeRequest(std::time_t when, KxCallback& callback) {
  return RegisterOneTimeRequest(timespec{when, 0}, callback);
}

KxErrorCode KxTimer::RegisterOneTimeRequest(const KxTimeAndDate& when, KxCallback& callback) {
  return RegisterOneTimeRequest(when.GetAsTimestamp(), callback);
}

// Removes every request of this callback and waits for a run in progress on another thread, so
// that the callback is no longer executing on return. Called from within the callback, it does not
// wait, as it would wait for itself.
KxErrorCode KxTimer::DeregisterRequest(KxCallback* callback) {
  std::unique_lock<std::mutex> lk(m_mutex);
  bool found = false;
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    if (it->second.callback == callback) {
      it = m_requests.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (m_running == callback) {
    found = true;
    m_cancelRunning = true;
    if (m_runningThread != std::this_thread::get_id())
      m_changed.wait(lk, [&] { return m_running != callback; });
  }
  return found ? 0 : ERR_CALLBACK_NOT_FOUND;
}

bool KxTimer::RunOneDue(std::unique_lock<std::mutex>& lk) {
  if (m_requests.empty() || m_requests.begin()->first > NowLocked()) return false;
  auto it = m_requests.begin();
  TimePoint due = it->first;
  Request r = it->second;
  m_requests.erase(it);
  m_running = r.callback;
  m_runningThread = std::this_thread::get_id();
  m_cancelRunning = false;
  lk.unlock();
  try {
    r.callback->Execute();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught in a timer callback: " << e.what());
  } catch (...) {
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Unknown exception caught in a timer callback");
  }
  lk.lock();
  // The flag is read under the lock again, so a deregistration during the run keeps the request
  // from coming back.
  if (r.type == CONTINUOUS && !m_cancelRunning) {
    // Counted from the due time, not from the end of the run, so the rhythm does not drift. Due at
    // 1000 with period 100, a run ending at 1030 gives 1100, and one ending at 1250 gives 1250. In
    // manual mode an advance over three periods gives three runs.
    TimePoint next = due + r.period;
    if (!m_manual && next < NowLocked()) next = NowLocked();  // a slow run does not cause a burst
    m_requests.emplace(next, r);
  }
  m_running = nullptr;
  m_changed.notify_all();
  return true;
}

void KxTimer::ThreadMain() {
  std::unique_lock<std::mutex> lk(m_mutex);
  while (!m_stop) {
    if (RunOneDue(lk)) continue;
    if (m_requests.empty()) {
      m_changed.wait(lk);
    } else {
      TimePoint due = m_requests.begin()->first;  // copied: the map may change while we wait
      m_changed.wait_until(lk, due);
    }
  }
}

void KxTimer::SetManual(bool manual) {
  std::unique_lock<std::mutex> lk(m_mutex);
  if (manual == m_manual) return;
  if (manual) {
    // The thread ends first, so it cannot run requests against the manual clock. That clock starts
    // at the present steady time, which keeps the stored due times valid.
    StopThread(lk);
    m_manualNow = std::chrono::steady_clock::now();
    m_manual = true;
  } else {
    // Manual time runs ahead of the steady clock: keep the delays left.
    auto shift = std::chrono::steady_clock::now() - m_manualNow;
    std::multimap<TimePoint, Request> moved;
    for (auto& e : m_requests) moved.emplace(e.first + shift, e.second);
    m_requests.swap(moved);
    m_manual = false;
    StartThread();
  }
}

bool KxTimer::IsManual() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_manual;
}

// Only moves the clock; the requests that become due run at the next FireDue.
void KxTimer::AdvanceManual(const KxTimePeriod& period) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_manualNow += std::chrono::microseconds(period.MicroSeconds());
}

int KxTimer::FireDue() {
  std::unique_lock<std::mutex> lk(m_mutex);
  int runs = 0;
  while (RunOneDue(lk)) ++runs;
  return runs;
}

size_t KxTimer::Count() const {
  std::lock_guard<std::mutex> g(m_mutex);
  // A request is out of the map while it runs, so it is added here unless it was deregistered
  // meanwhile.
  return m_requests.size() + (m_running && !m_cancelRunning ? 1 : 0);
}
