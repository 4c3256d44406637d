/*
 * Runs a job on a POSIX thread and keeps track of who still has to give up the thread's handle.
 * StartBody moves the job to the heap and RunBody takes it over on the new thread. m_joinable
 * turns false only after a successful join or detach, so a failed call leaves the handle to the
 * destructor.
 */
#include "Thread.h"

#include <memory>

#include "BasicException.h"

namespace kstr {
namespace {

void* RunBody(void* arg) {
  std::unique_ptr<std::function<std::uintptr_t()>> body(static_cast<std::function<std::uintptr_t()>*>(arg));
  return reinterpret_cast<void*>((*body)());
}

}  // namespace

Thread::Attributes& Thread::Attributes::GetInstance() {
  static Attributes instance;
  return instance;
}

Thread::Attributes::Attributes() { pthread_attr_init(&m_attr); }
Thread::Attributes::~Attributes() { pthread_attr_destroy(&m_attr); }

owning_ptr<Thread> Thread::StartBody(std::function<std::uintptr_t()> body) {
  auto arg = std::make_unique<std::function<std::uintptr_t()>>(std::move(body));
  pthread_t handle;
  // Until this succeeds the unique_ptr still owns the job, so the throw below frees it. The error
  // code is the return value, not errno.
  int rc = pthread_create(&handle, Attributes::GetInstance().Get(), &RunBody, arg.get());
  if (rc != 0) throw SysException("pthread_create", rc);
  arg.release();  // the thread owns it now
  return owning_ptr<Thread>(new Thread(handle));
}

Thread::~Thread() {
  if (m_joinable) pthread_detach(m_handle);
}

std::uintptr_t Thread::DoJoin() {
  if (!m_joinable) throw SysException("pthread_join", EINVAL);
  void* result = nullptr;
  int rc = pthread_join(m_handle, &result);
  if (rc != 0) throw SysException("pthread_join", rc);
  m_joinable = false;
  return reinterpret_cast<std::uintptr_t>(result);
}

void Thread::Detach() {
  if (!m_joinable) return;
  int rc = pthread_detach(m_handle);
  if (rc != 0) throw SysException("pthread_detach", rc);
  m_joinable = false;
}

}  // namespace kstr
