/*
 * Keeps the name-to-entry map and the port under one recursive mutex, which every method takes
 * first. The Register overloads create or update an entry, the Unregister overloads erase it, and
 * PrintSelf calls the registered object while still holding the lock.
 */
#include "KxRegistrationManager.h"

void KxRegistrationManager::Register(const std::string& name, KxPrintSelf* printSelf) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  // operator[] creates an empty entry for a new name and otherwise leaves the trace part
  // untouched.
  m_entries[name].printSelf = printSelf;
}

void KxRegistrationManager::Register(const std::string& name, KxTrace* trace, KxDecode* decode) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  Entry& e = m_entries[name];
  e.trace = trace;
  e.decode = decode;
  // Set even for a null trace, so Find can tell that case from no trace registration.
  e.hasTrace = true;
}

void KxRegistrationManager::Unregister(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  m_entries.erase(name);
}

void KxRegistrationManager::Unregister(const std::string& name, KxPrintSelf* printSelf) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  auto it = m_entries.find(name);
  if (it != m_entries.end() && it->second.printSelf == printSelf) m_entries.erase(it);
}

bool KxRegistrationManager::Find(const std::string& name, Entry& entry) const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  auto it = m_entries.find(name);
  if (it == m_entries.end()) return false;
  // Copies the entry, but its pointers are not protected once the lock is released; the caller
  // must know the objects still live.
  entry = it->second;
  return true;
}

std::vector<std::string> KxRegistrationManager::Names() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  std::vector<std::string> names;
  names.reserve(m_entries.size());
  for (const auto& e : m_entries) names.push_back(e.first);
  return names;
}

bool KxRegistrationManager::PrintSelf(const std::string& name, std::ostream& out,
                                      KxPrintSelf::PrintSelfLevel level) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  auto it = m_entries.find(name);
  if (it == m_entries.end() || it->second.printSelf == nullptr) return false;
  // The object may call back into the registry on this thread, even to unregister itself, because
  // the mutex is recursive and `it` is not used afterwards.
  it->second.printSelf->PrintSelf(out, level);
  return true;
}

unsigned short KxRegistrationManager::GetPort() const {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  return m_port;
}

void KxRegistrationManager::SetPort(unsigned short port) {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  m_port = port;
}

void KxRegistrationManager::Clear() {
  std::lock_guard<std::recursive_mutex> g(m_mutex);
  m_entries.clear();
  m_port = 0;
}
