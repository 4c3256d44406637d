/*
 * Finds the one proxy factory that lies inside a given library and presents the service it makes
 * as a KxHostedService. LocateService collects the matching factories under the registry's read
 * lock, then asks the single match for a local proxy with the lock released. The resulting
 * ProxiedService forwards the host's calls and gives the proxy back to its factory when destroyed,
 * so the factory must outlive it.
 */
#include "ServiceLocator.h"

#include <exception>
#include <vector>

#include "KxProxyFactories.h"
#include "KxProxyFactory.h"
#include "KxService.h"

namespace {

// The service behind a handle of its factory; the handle goes back with it.
class ProxiedService : public KxHostedService {
 public:
  ProxiedService(KxProxyFactory* factory, void* proxy, KxService* service)
      : m_factory(factory), m_proxy(proxy), m_service(service) {}
  ~ProxiedService() override { m_factory->DeleteProxy(m_proxy); }
  ProxiedService(const ProxiedService&) = delete;
  ProxiedService& operator=(const ProxiedService&) = delete;

  std::string GetName() override { return m_service->GetName(); }
  KxErrorCode Install() override { return m_service->Install(); }
  KxErrorCode Open() override { return m_service->Open(); }
  KxErrorCode Close() override { return m_service->Close(); }

 private:
  KxProxyFactory* m_factory;
  void* m_proxy;
  // Obtained from the proxy through AsService; it is not deleted here, only the proxy is given
  // back.
  KxService* m_service;
};

}  // namespace

std::unique_ptr<KxHostedService> LocateService(const ServiceLibrary& library, std::string& error) {
  KxSmartPointer<KxProxyFactories> factories = KxProxyFactories::Instance();
  std::vector<std::string> names;
  std::vector<KxProxyFactory*> found;
  {
    KxProxyFactories::ReadLock lock(*factories);
    for (const std::string& name : factories->TypeNames()) {
      KxProxyFactory* f = factories->Find(name);
      // The address tested is that of the factory object itself, so it counts only when it is
      // static data of the library, not when it sits on the heap.
      if (f != nullptr && library.Contains(f)) {
        names.push_back(name);
        found.push_back(f);
      }
    }
  }
  // Unlocked from here: making the service may register factories itself.
  if (found.empty()) {
    error = "it registers no service factory";
    return nullptr;
  }
  if (found.size() > 1) {
    error = "it registers " + std::to_string(found.size()) + " service factories (";
    // Two matches A and B give "it registers 2 service factories (A, B); a host runs one".
    for (std::size_t i = 0; i < names.size(); ++i) error += (i == 0 ? "" : ", ") + names[i];
    error += "); a host runs one";
    return nullptr;
  }
  KxProxyFactory* factory = found.front();
  void* proxy = nullptr;
  try {
    proxy = factory->CreateProxy(LOCAL);
  } catch (const std::exception& e) {
    error = std::string("its factory failed: ") + e.what();
    return nullptr;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, hence the test.
    error = std::string("its factory failed: ") + (text != nullptr ? text : "");
    return nullptr;
  } catch (...) {
    error = "its factory failed";
    return nullptr;
  }
  KxService* service = proxy != nullptr ? factory->AsService(proxy) : nullptr;
  if (service == nullptr) {
    factory->DeleteProxy(proxy);
    error = "its factory (" + names.front() + ") gives no service";
    return nullptr;
  }
  return std::make_unique<ProxiedService>(factory, proxy, service);
}
