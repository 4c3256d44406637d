/*
 * Hands out proxies to the framework object of the calling thread. A proxy request goes through
 * Current(), which prefers the object bound to the thread and falls back to a shared default
 * created on demand. Each handle shares ownership of its object, so a proxy stays usable after the
 * binding ends or the default is dropped.
 */
#include "KxCommFrameworkFactory.h"

#include <mutex>

#include "KxInProcessFramework.h"
#include "KxProxyFactories.h"

namespace {

// Weak, so a binding alone does not keep a framework alive; once it is gone, the thread falls back
// to the default.
thread_local std::weak_ptr<KxInProcessFramework> t_bound;

template <class I>
class FrameworkHandle : public KxProxy<I> {
 public:
  explicit FrameworkHandle(std::shared_ptr<KxInProcessFramework> f) : m_f(std::move(f)) {}
  I* operator->() override { return m_f.get(); }
  I& operator*() override { return *m_f; }

 private:
  std::shared_ptr<KxInProcessFramework> m_f;
};

struct DefaultState {
  std::mutex mutex;
  std::shared_ptr<KxInProcessFramework> framework;
};

DefaultState& GetDefaultState() {
  static DefaultState* s = new DefaultState();  // left alive: late static destructors still reach it
  return *s;
}

// Registers both factories for the life of the library.
struct Registration {
  // Holding this pointer keeps the registry alive until the destructor has taken both factories
  // out again.
  KxSmartPointer<KxProxyFactories> factories = KxProxyFactories::Instance();
  KxCommFrameworkFactory comm;
  KxCACommFrameworkFactory ca;
  Registration() {
    factories->RegisterFactory<KxCommFramework>(&comm);
    factories->RegisterFactory<KxCACommFramework>(&ca);
  }
  ~Registration() {
    factories->DeRegisterFactory(&comm);
    factories->DeRegisterFactory(&ca);
  }
} g_registration;

}  // namespace

std::shared_ptr<KxInProcessFramework> KxCommFrameworkFactory::Current() {
  if (auto f = t_bound.lock()) return f;
  return Default();
}

std::shared_ptr<KxInProcessFramework> KxCommFrameworkFactory::Default() {
  DefaultState& s = GetDefaultState();
  std::lock_guard<std::mutex> g(s.mutex);
  // Creation happens under the lock, so threads racing for the first use get the same object.
  if (!s.framework) s.framework = KxInProcessFramework::Create(KxCommHub::Default());
  return s.framework;
}

void KxCommFrameworkFactory::ResetDefault() {
  std::shared_ptr<KxInProcessFramework> f;
  {
    DefaultState& s = GetDefaultState();
    std::lock_guard<std::mutex> g(s.mutex);
    // Only the swap is done under the lock. Close runs after it is released, so code running
    // meanwhile can call Default() without blocking on this mutex, and gets a new object.
    f.swap(s.framework);
  }
  if (f) f->Close();
}

void* KxCommFrameworkFactory::CreateProxy(Location) {
  // The cast to the interface pointer must come before the conversion to void*, because
  // DeleteProxy and GetProxy cast back to exactly that type.
  return static_cast<KxProxy<KxCommFramework>*>(new FrameworkHandle<KxCommFramework>(Current()));
}
void KxCommFrameworkFactory::DeleteProxy(void* proxy) { delete static_cast<KxProxy<KxCommFramework>*>(proxy); }

KxProxy<KxCommFramework>* KxCommFrameworkFactory::GetProxy(Location location) {
  return static_cast<KxProxy<KxCommFramework>*>(g_registration.comm.CreateProxy(location));
}
void KxCommFrameworkFactory::ReleaseProxy(KxProxy<KxCommFramework>* proxy) { delete proxy; }

void* KxCACommFrameworkFactory::CreateProxy(Location) {
  return static_cast<KxProxy<KxCACommFramework>*>(
      new FrameworkHandle<KxCACommFramework>(KxCommFrameworkFactory::Current()));
}
void KxCACommFrameworkFactory::DeleteProxy(void* proxy) { delete static_cast<KxProxy<KxCACommFramework>*>(proxy); }

KxProxy<KxCACommFramework>* KxCACommFrameworkFactory::GetProxy(Location location) {
  return static_cast<KxProxy<KxCACommFramework>*>(g_registration.ca.CreateProxy(location));
}
void KxCACommFrameworkFactory::ReleaseProxy(KxProxy<KxCACommFramework>* proxy) { delete proxy; }

// The earlier binding is saved and put back by the destructor, so nested bindings must end in
// reverse order, on the thread that made them.
KxCommFrameworkBinding::KxCommFrameworkBinding(const std::shared_ptr<KxInProcessFramework>& framework)
    : m_previous(t_bound) {
  t_bound = framework;
}

KxCommFrameworkBinding::~KxCommFrameworkBinding() { t_bound = m_previous; }
