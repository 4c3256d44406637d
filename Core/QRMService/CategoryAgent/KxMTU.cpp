#include "KxMTU.h"

void KxMTU::Load(mtuSets_t& sets) {
  std::lock_guard<std::mutex> g(m_lock);
  m_sets.swap(sets);
  ++m_loadCount;
}

KxMTU::mtuSets_t KxMTU::GetSets() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sets;
}

unsigned KxMTU::GetLoadCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_loadCount;
}
