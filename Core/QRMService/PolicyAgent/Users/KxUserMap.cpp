#include "KxUserMap.h"

KxUserMap* KxUserMap::Itself() {
  static KxUserMap* s_map = new KxUserMap();  // lives to the end of the process
  return s_map;
}

KxOverrideUserMap* KxOverrideUserMap::Itself() {
  static KxOverrideUserMap* s_map = new KxOverrideUserMap();
  return s_map;
}

KxWString KxUserMap::operator[](const KxInetAddress& address) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_users.find(address);
  return it == m_users.end() ? KxWString() : it->second;
}

void KxUserMap::Set(const KxInetAddress& address, const KxWString& user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_users[address] = user;
}

void KxUserMap::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_users.clear();
}
