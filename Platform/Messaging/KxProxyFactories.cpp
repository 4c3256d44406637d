/*
 * Keeps a stack of factories for each type name behind one reader-writer lock. Registration pushes
 * onto the name's vector and Find takes the last entry, so the newest factory wins and removing it
 * brings back the one before. Registering and deregistering take the write lock themselves, while
 * Find, Holds and TypeNames rely on the caller's ReadLock.
 */
#include "KxProxyFactories.h"

#include <algorithm>

#include "BasicException.h"

KxProxyFactories::KxProxyFactories() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // If writers were preferred, a nested read could wait behind a queued writer that itself waits
  // for the outer read to end.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  int rc = pthread_rwlock_init(&m_lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) throw kstr::SysException("pthread_rwlock_init", rc);
}

KxProxyFactories::~KxProxyFactories() { pthread_rwlock_destroy(&m_lock); }

KxSmartPointer<KxProxyFactories> KxProxyFactories::Instance() {
  static KxSmartPointer<KxProxyFactories> s_instance(new KxProxyFactories());
  return s_instance;
}

void KxProxyFactories::RegisterFactory(const std::string& typeName, KxProxyFactory* factory) {
  if (!factory) return;
  pthread_rwlock_wrlock(&m_lock);
  m_factories[typeName].push_back(factory);
  pthread_rwlock_unlock(&m_lock);
}

void KxProxyFactories::DeRegisterFactory(KxProxyFactory* factory) {
  pthread_rwlock_wrlock(&m_lock);
  for (auto it = m_factories.begin(); it != m_factories.end();) {
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), factory), v.end());
    // Emptied vectors must go, because Find calls back() on whatever entry it meets.
    it = v.empty() ? m_factories.erase(it) : std::next(it);
  }
  pthread_rwlock_unlock(&m_lock);
}

KxProxyFactory* KxProxyFactories::Find(const std::string& typeName) const {
  auto it = m_factories.find(typeName);
  return it == m_factories.end() ? nullptr : it->second.back();
}

bool KxProxyFactories::Holds(const KxProxyFactory* factory) const {
  for (const auto& e : m_factories)
    if (std::find(e.second.begin(), e.second.end(), factory) != e.second.end()) return true;
  return false;
}

std::vector<std::string> KxProxyFactories::TypeNames() const {
  std::vector<std::string> names;
  for (const auto& e : m_factories) names.push_back(e.first);
  return names;
}
