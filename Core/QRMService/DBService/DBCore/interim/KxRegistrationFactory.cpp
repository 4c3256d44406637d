/*
 * Keeps borrowed object pointers under names, in one registry per port.
 */
#include "KxRegistrationFactory.h"

#include <memory>

// The pointer is not owned, so an object must be unregistered before it is destroyed.
void KxRegistrationManager::registerObject(const std::string& name, KxPrintSelf* object) {
  std::lock_guard<std::mutex> g(m_lock);
  m_objects[name] = object;
}

void KxRegistrationManager::unregisterObject(const std::string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  m_objects.erase(name);
}

void KxRegistrationManager::unregisterObject(const std::string& name, KxPrintSelf* object) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_objects.find(name);
  // If another object has taken the name meanwhile, its entry stays.
  if (it != m_objects.end() && it->second == object) m_objects.erase(it);
}

KxPrintSelf* KxRegistrationManager::find(const std::string& name) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_objects.find(name);
  return it == m_objects.end() ? nullptr : it->second;
}

KxRegistrationManager* KxRegistrationFactory::getRegistrationManager(int port) {
  struct Managers {
    std::mutex lock;
    std::map<int, std::unique_ptr<KxRegistrationManager>> byPort;
  };
  // Never destroyed: objects unregister during static destruction.
  static Managers* managers = new Managers();
  std::lock_guard<std::mutex> g(managers->lock);
  // A new port gets a null entry here, filled below under the same lock, so simultaneous first
  // callers receive one manager.
  std::unique_ptr<KxRegistrationManager>& m = managers->byPort[port];
  if (!m) m = std::make_unique<KxRegistrationManager>();
  return m.get();
}
