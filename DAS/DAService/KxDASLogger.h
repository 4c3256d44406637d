#ifndef KXDASLOGGER_H
#define KXDASLOGGER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <ostream>

#include "KxDAServiceTypes.h"
#include "KxErrorCode.h"
#include "KxLogger.h"
#include "KxMutex.h"
#include "KxTimeAndDate.h"

// The directory agent's one status logger, KxDASLogger::s_tLogger: every
// component writes through it (DAS_LOG below) to the diagnostic logger
// "DAS"; it turns error bursts, critical and fatal messages into an error
// state that jobs and loops test; and it keeps the service's status record.
//
// The error state follows every error, critical and fatal message whether
// or not its level is enabled in the log configuration: what is written and
// what fails are separate questions. The fatal state is final: Reset keeps
// it (the scheduler's loop ends the process on it); only ResetAll (tests)
// leaves it. Thread-safe; the status fields are read and written one at a time.
class KxDASLogger {
 public:
  enum ErrorSeverity {
    eSeverityInfo = 0,
    eSeverityDebug = 1,
    eSeverityWarning = 2,
    eSeverityError = 3,
    eSeverityCritical = 4,
    eSeverityFatal = 5
  };
  enum ErrorState { eStateSuccess = 0, eStateError = 1, eStateCritical = 2, eStateFatal = 3 };

  static KxDASLogger s_tLogger;

  KxDASLogger();
  virtual ~KxDASLogger();
  KxDASLogger(const KxDASLogger&) = delete;
  KxDASLogger& operator=(const KxDASLogger&) = delete;

  // Whether "DAS" writes records at the level tested for the severity.
  bool IsEnabled(ErrorSeverity severity) const;
  // Sets `level` to the severity's level, moves the error state and returns
  // the diagnostic logger. The caller holds GetMutex().
  const kstr::diag::KxLogger& Log(kstr::diag::KxLevel& level, ErrorSeverity severity);
  // True for the severities that move the error state.
  static bool MovesState(ErrorSeverity severity) { return severity >= eSeverityError && severity <= eSeverityFatal; }

  // Burst length that makes the state critical (0: never); count cleared,
  // state eStateSuccess unless it is fatal.
  void Reset(unsigned maxErrors);
  ErrorState GetErrorState() const;

  // A copy of the status record with lastError set to the error state.
  KxErrorCode GetStatus(DASStatusData& status) const;
  void SetDASStatus(DASStatus status);
  void SetDASCounters(std::uint32_t groupsProcessed, std::uint32_t groupsAdded, std::uint32_t groupsDeleted,
                      std::uint32_t groupsModified, std::uint32_t groupsFiltered, std::uint32_t usersProcessed,
                      std::uint32_t usersAdded, std::uint32_t usersDeleted, std::uint32_t usersModified,
                      std::uint32_t usersFiltered, std::uint32_t usersFilteredNoEmail,
                      std::uint32_t usersFilteredBadEmail);
  void SetNextUpdateTime(const KxTimeAndDate& time);
  void SetDSStatus(DASStatusType status);
  void SetSSStatus(DASStatusType status);

  // Seconds since 1970-01-01 UTC, through kstr::Clock.
  static std::time_t GetUTCTimestamp();

  KxMutex& GetMutex() { return m_tMutex; }

  // Back to the state of a fresh logger: error state, counters and status
  // record (tests).
  void ResetAll();

 private:
  static constexpr int kCounters = 12;

  kstr::diag::KxLogger m_tLogger;
  mutable KxMutex m_tMutex;
  std::atomic<ErrorState> m_tState{eStateSuccess};
  std::uint32_t m_ulErrorCount = 0;
  std::uint32_t m_ulMaxErrorCount = 0;
  const std::int64_t m_tErrorThresoldMicros = 10 * 1000000LL;
  std::int64_t m_tLastErrorTimeMicros = 0;

  std::atomic<std::int32_t> m_lastStatus{DAS_IDLE};
  std::atomic<std::int32_t> m_lastSSStatus{LCL_STATUS_NONE};
  std::atomic<std::int32_t> m_lastDSStatus{LCL_STATUS_NONE};
  std::atomic<std::uint32_t> m_lastSSSyncTime{0};
  std::atomic<std::uint32_t> m_lastDSSyncTime{0};
  std::atomic<std::uint32_t> m_nextUpdateTime{0};
  std::atomic<std::uint32_t> m_counters[kCounters] = {};
};

// Writes one diagnostic line at `severity` through the status logger: the
// error state moves for every error, critical and fatal line; the record is
// composed (with a NUL at its end) only when "DAS" is enabled for it. A throw
// while composing writes "<DIAG_LOG macro caught ...>" at error level.
#define DAS_LOG(severity, expr)                                                                          \
  do {                                                                                                   \
    const ::KxDASLogger::ErrorSeverity kx_das_sev_ = (severity);                                         \
    ::KxDASLogger& kx_das_ = ::KxDASLogger::s_tLogger;                                                   \
    const bool kx_das_enabled_ = kx_das_.IsEnabled(kx_das_sev_);                                         \
    if (kx_das_enabled_ || ::KxDASLogger::MovesState(kx_das_sev_)) {                                     \
      ::std::lock_guard<KxMutex> kx_das_lock_(kx_das_.GetMutex());                                       \
      ::kstr::diag::KxLevel kx_das_level_ = 0;                                                           \
      const ::kstr::diag::KxLogger& kx_das_logger_ = kx_das_.Log(kx_das_level_, kx_das_sev_);            \
      if (kx_das_enabled_ && kx_das_logger_.isEnabled(kx_das_level_)) {                                  \
        try {                                                                                            \
          ::kstr::diag::KxLogStream kx_das_stream_(kx_das_logger_, kx_das_level_);                       \
          kx_das_stream_ << expr << ::std::ends;                                                         \
          kx_das_stream_.flush(__FILE__, __func__, __LINE__);                                            \
        } catch (const ::std::exception& kx_das_e_) {                                                    \
          ::kstr::diag::LogComposeFailure(kx_das_logger_, kx_das_e_.what(), true, __FILE__, __func__,    \
                                          __LINE__);                                                     \
        } catch (...) {                                                                                  \
          ::kstr::diag::LogComposeFailure(kx_das_logger_, nullptr, false, __FILE__, __func__, __LINE__); \
        }                                                                                                \
      }                                                                                                  \
    }                                                                                                    \
  } while (0)

#endif
