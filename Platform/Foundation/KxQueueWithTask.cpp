/*
 * Turns arriving items into pool runs with two flags kept under m_mutex: m_armed says a run is
 * wanted, m_scheduled that the runner is already queued or running. SetCallbackTask, Push and the
 * end of a run ask TakeDispatch under the lock, then call Dispatch after releasing it.
 */
#include "KxQueueWithTask.h"

KxQueueWithTask::KxQueueWithTask(kstr::NVC::Base::KxQueuedThreadPool& pool) : m_pool(pool) {}

KxQueueWithTask::~KxQueueWithTask() { Close(); }

void KxQueueWithTask::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_task = nullptr;
    m_armed = false;
    m_closed = true;
  }
  // Called with m_mutex released: Withdraw waits for a run in progress, and that run needs m_mutex
  // to finish.
  m_pool.Withdraw(&m_runner);
}

bool KxQueueWithTask::TakeDispatch() {
  if (!m_task || !m_armed || m_scheduled || m_items.empty()) return false;
  m_armed = false;
  m_scheduled = true;
  return true;
}

void KxQueueWithTask::Dispatch() {
  if (m_pool.QueueWork(&m_runner) == 0) return;
  // The pool refused (full or stopped): stay armed, the items wait.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scheduled = false;
  // The next Push or SetCallbackTask tries again; if the task was cleared meanwhile, the queue
  // stays disarmed.
  m_armed = m_task != nullptr;
}

void KxQueueWithTask::SetCallbackTask(KxRunnable* task) {
  bool dispatch;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    m_task = task;
    m_armed = task != nullptr;
    dispatch = TakeDispatch();
  }
  if (dispatch) Dispatch();
}

std::size_t KxQueueWithTask::Push(void* item) {
  bool dispatch;
  std::size_t size;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(item);
    size = m_items.size();
    dispatch = TakeDispatch();
  }
  if (dispatch) Dispatch();
  return size;
}

void KxQueueWithTask::Pop(std::deque<void*>& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  while (!m_items.empty()) {
    out.push_back(m_items.front());
    m_items.pop_front();
  }
}

std::size_t KxQueueWithTask::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_items.size();
}

void KxQueueWithTask::Runner::Run() {
  KxRunnable* task;
  {
    std::lock_guard<std::mutex> lock(m_queue.m_mutex);
    // Read when the run starts, so a task cleared after the dispatch is skipped.
    task = m_queue.m_task;
  }
  if (task) task->Run();
  bool dispatch;
  {
    std::lock_guard<std::mutex> lock(m_queue.m_mutex);
    m_queue.m_scheduled = false;
    // Items that came while the task ran, after it re-armed.
    dispatch = m_queue.TakeDispatch();
  }
  if (dispatch) m_queue.Dispatch();
}
