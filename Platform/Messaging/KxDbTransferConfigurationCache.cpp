#include "KxDbTransferConfigurationCache.h"

#include "Mutex.h"

typedef kstr::Lock<KxCriticalSection> Guard;

void KxDbTransferConfigurationCache::SetState(const unsigned int& state) {
  Guard g(m_lock);
  m_state = state;
}

unsigned int KxDbTransferConfigurationCache::GetState() {
  Guard g(m_lock);
  return m_state;
}

void KxDbTransferConfigurationCache::GetTransferInfo(KxDbTransferInfo_wt& info) {
  Guard g(m_lock);
  info = m_info;
}

void KxDbTransferConfigurationCache::SetTransferInfo(const KxDbTransferInfo_wt& info) {
  Guard g(m_lock);
  m_info = info;
}

void KxDbTransferConfigurationCache::SetBytesDone(const std::uint64_t& bytes) {
  Guard g(m_lock);
  m_bytesDone = bytes;
}

std::uint64_t KxDbTransferConfigurationCache::GetBytesDone() {
  Guard g(m_lock);
  return m_bytesDone;
}

void KxDbTransferConfigurationCache::SetStatus(const unsigned int& status) {
  Guard g(m_lock);
  m_status = status;
}

unsigned int KxDbTransferConfigurationCache::GetStatus() {
  Guard g(m_lock);
  return m_status;
}
