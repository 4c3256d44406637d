/*
 * Tracks what one connection is doing and for how long. A connection registers with the shared
 * statistics object for its lifetime, setTypeAt opens and closes the timing of a request, and
 * PrintSelf writes the current state and the per-stage figures.
 */
#include "KxDALTConnection.h"

#include <cstdio>
#include <ostream>

#include "KxTimeAndDate.h"
#include "KxTimePeriod.h"

std::ostream& operator<<(std::ostream& os, const KxDALTStateText& t) {
  // Fetched once, so the null test and the output use the same pointer.
  const char* text = t.get();
  return os << (text ? text : "(null)");
}

const KxOutsideWait::Site KxDALTConnection::s_stageCounts(KxDALTConnection::kStateCount);

KxDALTConnection::KxDALTConnection() { KxDALTConnectionStats::itself().registerConnection(this); }

KxDALTConnection::~KxDALTConnection() { KxDALTConnectionStats::itself().deregisterConnection(this); }

void KxDALTConnection::setTypeAt(int type, std::int64_t now) {
  // Splits milliseconds into seconds and a remainder: 12345 becomes 12 and 345.
  const KxDALTConnectionStats::stamp_t stamp{now / 1000, static_cast<unsigned short>(now % 1000)};
  // A real type starts a request with fresh timings; REQUEST_NONE ends it and merges the timings
  // under the type set at the start, so the start call must come first.
  if (type != KxDALTHeader::REQUEST_NONE) {
    m_type = type;
    m_timeinfo = KxDALTConnectionStats::timeinfo_t();
    m_timeinfo.start = stamp;
    return;
  }
  m_timeinfo.stop = stamp;
  KxDALTConnectionStats::itself().merge(m_type, &m_timeinfo);
  m_state = "idle";
}

void KxDALTConnection::setIdle() {
  m_lastStateIndex.store(-1, std::memory_order_relaxed);
  m_lastStateEnterTime.store(NowMillis(), std::memory_order_relaxed);
  m_state = "idle";
}

// Goes idle but keeps the last entry time, unless none was ever set.
void KxDALTConnection::setIdleUntilNextStage() {
  if (m_lastStateEnterTime.load(std::memory_order_relaxed) == 0) {
    setIdle();
    return;
  }
  m_lastStateIndex.store(-1, std::memory_order_relaxed);
  m_state = "idle";
}

void KxDALTConnection::PrintSelf(std::ostream& os, PrintSelfLevel) {
  if (const char* state = m_state.get()) {
    const std::int64_t entered = m_lastStateEnterTime.load(std::memory_order_relaxed);
    const std::int64_t elapsed = NowMillis() - entered;
    const KxTimeAndDate when(static_cast<std::time_t>(entered / 1000), KxTimePeriod::FromMilliseconds(entered % 1000));
    const std::uint32_t a = getAddress();
    // The address prints from its highest byte down: 0x0A000005 gives 10.0.0.5.
    os << "\n"
       << ((a >> 24) & 0xff) << "." << ((a >> 16) & 0xff) << "." << ((a >> 8) & 0xff) << "." << (a & 0xff) << "\n"
       << ":" << m_port.load(std::memory_order_relaxed) << " state - " << state << "(" << when << "/" << elapsed
       << ")\n";
  }
  int written = 0;
  for (int n = 0; n < kStateCount; ++n) {
    const std::uint32_t count = m_stateCount[n].load(std::memory_order_relaxed);
    // Leaves out unused stages and also protects the division below from zero.
    if (count == 0) continue;
    const long long average = m_stateTotalConsTime[n].load(std::memory_order_relaxed) / count;
    char entry[64];
    std::snprintf(entry, sizeof entry, "(%02d/%08u/%08lld/%08lld)  ", n, count, average,
                  static_cast<long long>(m_stateMaxConsTime[n].load(std::memory_order_relaxed)));
    os << entry;
    // Counts printed entries, not stage numbers, so rows hold five even when stages are skipped.
    if (++written % 5 == 0) {
      os << "\n";
      os.flush();
    }
  }
}
