/*
 * Reads and writes the default service under one mutex, so a reader gets a whole value.
 */
#include "KxAuthConfig.h"

#include <mutex>

KxWString KxAuthConfig::getDefaultService() const {
  std::lock_guard<KxMutex> lock(m_mutex);
  return m_defaultService;
}

void KxAuthConfig::setDefaultService(const KxWString& service) {
  std::lock_guard<KxMutex> lock(m_mutex);
  m_defaultService = service;
}
