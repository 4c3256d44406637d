#ifndef KSTR_DIAG_KXLOGGER_H
#define KSTR_DIAG_KXLOGGER_H

#include <atomic>
#include <sstream>
#include <string>

namespace kstr {
namespace diag {

typedef int KxLevel;
constexpr KxLevel LV_TRACE = 5000;
constexpr KxLevel LV_DEBUG = 10000;
constexpr KxLevel LV_INFO = 20000;
constexpr KxLevel LV_WARN = 30000;
constexpr KxLevel LV_ERROR = 40000;
constexpr KxLevel LV_FATAL = 50000;

// One written record.
struct LogRecord {
  std::string logger;
  KxLevel level = 0;
  std::string text;
  std::string file;
  std::string function;
  int line = 0;
};

// Destination of records. Write may be called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

// Named logger. Cheap to construct; the enabled level is resolved from the
// process-wide LogConfig by the longest dotted prefix of the name and cached
// until the configuration changes. Thread-safe.
class KxLogger {
 public:
  explicit KxLogger(std::string name);
  const std::string& GetName() const { return m_name; }
  bool isEnabled(KxLevel level) const;
  // Writes one record when the level is enabled.
  void Log(KxLevel level, const std::string& text, const char* file = "", const char* function = "",
           int line = 0) const;

 private:
  std::string m_name;
  mutable std::atomic<unsigned> m_generation{0};
  mutable std::atomic<KxLevel> m_level{0};
};

// A record being composed; written by flush(). Make one only when the level
// is enabled (DIAG_LOG does that).
class KxLogStream : public std::ostringstream {
 public:
  KxLogStream(const KxLogger& logger, KxLevel level) : m_logger(logger), m_level(level) {}
  void flush(const char* file, const char* function, int line);

 private:
  const KxLogger& m_logger;
  KxLevel m_level;
};

// Writes the record DIAG_LOG writes when composing throws.
void LogComposeFailure(const KxLogger& logger, const char* what, bool known, const char* file,
                       const char* function, int line);

}  // namespace diag
}  // namespace kstr

// Composes and writes a record only when the level is enabled. A throw while
// composing writes "<DIAG_LOG macro caught ...>" at error level instead.
#define DIAG_LOG(logger, level, expr)                                                          \
  do {                                                                                         \
    if ((logger).isEnabled(level)) {                                                           \
      try {                                                                                    \
        ::kstr::diag::KxLogStream kx_diag_stream_((logger), (level));                          \
        kx_diag_stream_ << expr;                                                               \
        kx_diag_stream_.flush(__FILE__, __func__, __LINE__);                                   \
      } catch (const std::exception& kx_diag_e_) {                                             \
        ::kstr::diag::LogComposeFailure((logger), kx_diag_e_.what(), true, __FILE__, __func__, \
                                        __LINE__);                                             \
      } catch (...) {                                                                          \
        ::kstr::diag::LogComposeFailure((logger), nullptr, false, __FILE__, __func__,          \
                                        __LINE__);                                             \
      }                                                                                        \
    }                                                                                          \
  } while (0)

#endif
