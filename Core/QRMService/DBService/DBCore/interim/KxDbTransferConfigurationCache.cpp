/*
 * Guards three values of a database transfer with one mutex. Each call locks only for itself, so
 * reading the transfer info, changing it and writing it back is not one step: a change made in
 * between is overwritten.
 */
#include "KxDbTransferConfigurationCache.h"

void KxDbTransferConfigurationCache::SetState(const unsigned int& state) {
  std::lock_guard<std::mutex> g(m_lock);
  m_state = state;
}

unsigned int KxDbTransferConfigurationCache::GetState() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_state;
}

void KxDbTransferConfigurationCache::GetTransferInfo(KxDbTransferInfo_wt& info) const {
  std::lock_guard<std::mutex> g(m_lock);
  info = m_info;
}

void KxDbTransferConfigurationCache::SetTransferInfo(const KxDbTransferInfo_wt& info) {
  std::lock_guard<std::mutex> g(m_lock);
  m_info = info;
}

void KxDbTransferConfigurationCache::SetBytesDone(const std::uint64_t& bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_bytesDone = bytes;
}

std::uint64_t KxDbTransferConfigurationCache::GetBytesDone() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bytesDone;
}
