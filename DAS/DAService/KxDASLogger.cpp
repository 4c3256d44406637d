/*
 * Maps severities to log levels while keeping the process's error state, and holds the status
 * figures that GetStatus copies out. Log raises the state according to the severity it is given,
 * Reset sets a new error limit and starts the count afresh, and GetErrorState reports the result.
 * Between resets the state can only climb, and Reset does not lower a fatal one. Status, times and
 * counters are atomics kept outside m_tMutex.
 */
#include "KxDASLogger.h"

#include <mutex>

#include "Clock.h"

namespace {

typedef std::lock_guard<KxMutex> Guard;

}  // namespace

KxDASLogger KxDASLogger::s_tLogger;

KxDASLogger::KxDASLogger() : m_tLogger("DAS"), m_tMutex("") {}

KxDASLogger::~KxDASLogger() = default;

bool KxDASLogger::IsEnabled(ErrorSeverity severity) const {
  switch (severity) {
    case eSeverityDebug:
      return m_tLogger.isEnabled(kstr::diag::LV_DEBUG);
    case eSeverityWarning:
      return m_tLogger.isEnabled(kstr::diag::LV_WARN);
    case eSeverityError:
    case eSeverityCritical:
      return m_tLogger.isEnabled(kstr::diag::LV_ERROR);
    case eSeverityFatal:
      return m_tLogger.isEnabled(kstr::diag::LV_FATAL);
    default:
      return m_tLogger.isEnabled(kstr::diag::LV_INFO);
  }
}

// Writes nothing itself: it sets `level`, updates the error state and returns the logger for the
// caller to write with.
const kstr::diag::KxLogger& KxDASLogger::Log(kstr::diag::KxLevel& level, ErrorSeverity severity) {
  switch (severity) {
    case eSeverityDebug:
      level = kstr::diag::LV_DEBUG;
      break;
    case eSeverityWarning:
      level = kstr::diag::LV_WARN;
      break;
    case eSeverityError: {
      level = kstr::diag::LV_ERROR;
      ErrorState state = m_tState.load();
      // An ordinary error must not lower a critical or fatal state.
      if (state == eStateCritical || state == eStateFatal) break;
      // With a limit of 0 errors are not counted, so no number of them turns the state critical.
      if (m_ulMaxErrorCount == 0 || m_ulErrorCount >= m_ulMaxErrorCount) {
        m_tState = eStateError;
        break;
      }
      std::int64_t now = kstr::Clock::NowMicros();
      // The gap is measured from the previous error, not from the first of a series, and a longer
      // pause restarts the count. After a Reset the count is 0, so either branch gives 1.
      if (now - m_tLastErrorTimeMicros < m_tErrorThresoldMicros) {
        ++m_ulErrorCount;
      } else {
        m_ulErrorCount = 1;
      }
      m_tLastErrorTimeMicros = now;
      // With a limit of 3, errors in quick succession give the counts 1, 2 and 3: the first two
      // set the error state, the third makes it critical.
      m_tState = m_ulErrorCount < m_ulMaxErrorCount ? eStateError : eStateCritical;
      break;
    }
    case eSeverityCritical:
      level = kstr::diag::LV_FATAL;
      // The fatal state ends the process; a later critical line must not undo it.
      if (m_tState.load() != eStateFatal) m_tState = eStateCritical;
      break;
    case eSeverityFatal:
      level = kstr::diag::LV_FATAL;
      m_tState = eStateFatal;
      break;
    default:
      level = kstr::diag::LV_INFO;
      break;
  }
  return m_tLogger;
}

// Leaves the time of the last error and the status figures alone; ResetAll clears those too.
void KxDASLogger::Reset(unsigned maxErrors) {
  Guard lock(m_tMutex);
  m_ulMaxErrorCount = maxErrors;
  m_ulErrorCount = 0;
  // A fatal state stays until the scheduler's loop has acted on it (it ends
  // the process): a reset between a fatal line and that test would lose it.
  if (m_tState.load() != eStateFatal) m_tState = eStateSuccess;
}

KxDASLogger::ErrorState KxDASLogger::GetErrorState() const {
  Guard lock(m_tMutex);
  return m_tState.load();
}

KxErrorCode KxDASLogger::GetStatus(DASStatusData& status) const {
  status.lastStatus = static_cast<DASStatus>(m_lastStatus.load());
  status.lastSSStatus = static_cast<DASStatusTypeLcl>(m_lastSSStatus.load());
  status.lastDSStatus = static_cast<DASStatusTypeLcl>(m_lastDSStatus.load());
  status.lastSSSyncTime = m_lastSSSyncTime.load();
  status.lastDSSyncTime = m_lastDSSyncTime.load();
  status.nextUpdateTime = m_nextUpdateTime.load();
  status.lastError = static_cast<std::uint32_t>(m_tState.load());
  // The order must match `values` in SetDASCounters, since the index is the only link between
  // them: slot 5 is usersProcessed in both.
  std::uint32_t* counters[kCounters] = {
      &status.groupsProcessed, &status.groupsAdded,    &status.groupsDeleted,        &status.groupsModified,
      &status.groupsFiltered,  &status.usersProcessed, &status.usersAdded,           &status.usersDeleted,
      &status.usersModified,   &status.usersFiltered,  &status.usersFilteredNoEmail, &status.usersFilteredBadEmail};
  for (int i = 0; i < kCounters; ++i) *counters[i] = m_counters[i].load();
  return 0;
}

void KxDASLogger::SetDASStatus(DASStatus status) { m_lastStatus = status; }

void KxDASLogger::SetDASCounters(std::uint32_t groupsProcessed, std::uint32_t groupsAdded,
                                 std::uint32_t groupsDeleted, std::uint32_t groupsModified,
                                 std::uint32_t groupsFiltered, std::uint32_t usersProcessed,
                                 std::uint32_t usersAdded, std::uint32_t usersDeleted, std::uint32_t usersModified,
                                 std::uint32_t usersFiltered, std::uint32_t usersFilteredNoEmail,
                                 std::uint32_t usersFilteredBadEmail) {
  const std::uint32_t values[kCounters] = {groupsProcessed, groupsAdded,    groupsDeleted,        groupsModified,
                                           groupsFiltered,  usersProcessed, usersAdded,           usersDeleted,
                                           usersModified,   usersFiltered,  usersFilteredNoEmail, usersFilteredBadEmail};
  for (int i = 0; i < kCounters; ++i) m_counters[i] = values[i];
}

void KxDASLogger::SetNextUpdateTime(const KxTimeAndDate& time) {
  m_nextUpdateTime = static_cast<std::uint32_t>(time.GetAsTimestamp());
}

// Stamps the current time as the last sync time, whatever status is passed.
void KxDASLogger::SetDSStatus(DASStatusType status) {
  m_lastDSStatus = status;
  m_lastDSSyncTime = static_cast<std::uint32_t>(GetUTCTimestamp());
}

void KxDASLogger::SetSSStatus(DASStatusType status) {
  m_lastSSStatus = status;
  m_lastSSSyncTime = static_cast<std::uint32_t>(GetUTCTimestamp());
}

std::time_t KxDASLogger::GetUTCTimestamp() { return kstr::Clock::Time(); }

// Unlike Reset, this clears a fatal state as well. It leaves m_tErrorThresoldMicros as it is.
void KxDASLogger::ResetAll() {
  {
    // The lock covers the error fields; the figures after the block are atomics, set one by one.
    Guard lock(m_tMutex);
    m_ulMaxErrorCount = 0;
    m_ulErrorCount = 0;
    m_tLastErrorTimeMicros = 0;
    m_tState = eStateSuccess;
  }
  m_lastStatus = DAS_IDLE;
  m_lastSSStatus = LCL_STATUS_NONE;
  m_lastDSStatus = LCL_STATUS_NONE;
  m_lastSSSyncTime = 0;
  m_lastDSSyncTime = 0;
  m_nextUpdateTime = 0;
  for (auto& counter : m_counters) counter = 0;
}
