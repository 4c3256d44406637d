#include "KxDALTDecisionFibers.h"

#include <new>
#include <system_error>

#include "Clock.h"
#include "KxLogger.h"

namespace {
// A decision's deepest calls stay far below this; only the pages it touches
// are memory. Sanitized builds make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 4 << 20;
#else
constexpr size_t kStackBytes = 1 << 20;
#endif
}  // namespace

KxDALTDecisionFibers::KxDALTDecisionFibers(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy, size_t most)
    : m_proxy(proxy), m_most(most) {}

KxDALTDecisionFibers::Slot* KxDALTDecisionFibers::Take() {
  if (!m_free.empty()) {
    Slot* slot = m_free.back();
    m_free.pop_back();
    return slot;
  }
  if (m_slots.size() >= m_most) return nullptr;
  if (m_guardFailed) {
    const std::time_t now = kstr::Clock::Time();
    // A clock set back ends the wait rather than stretching it.
    if (now >= m_guardFailedAt && now - m_guardFailedAt < kGuardRetrySeconds) return nullptr;
    m_guardFailed = false;
  }
  try {
    m_slots.push_back(std::make_unique<Slot>(m_proxy, kStackBytes));
  } catch (const std::bad_alloc&) {
    return nullptr;  // decided as without slots
  } catch (const std::system_error& e) {
    // A stack without its guard page: none is made, and the decision goes as without slots.
    m_guardFailed = true;
    m_guardFailedAt = kstr::Clock::Time();
    if (!m_guardReported) {
      m_guardReported = true;
      static const kstr::diag::KxLogger logger("FilteringService.DALT");
      DIAG_LOG(logger, kstr::diag::LV_WARN,
               "Decision stacks: " << e.what()
                                   << "; a decision that asks the engine is decided again after its answer");
    }
    return nullptr;
  }
  return m_slots.back().get();
}

void KxDALTDecisionFibers::Give(Slot* slot) { m_free.push_back(slot); }
