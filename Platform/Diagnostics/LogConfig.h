#ifndef KSTR_DIAG_LOGCONFIG_H
#define KSTR_DIAG_LOGCONFIG_H

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxLogger.h"

namespace kstr {
namespace diag {

// Process-wide logging configuration: levels by logger-name prefix and the
// sinks records go to. Never destroyed (loggers may log during static
// destruction). Thread-safe.
class LogConfig {
 public:
  static LogConfig& Instance();

  // Level for loggers whose name is `prefix` or starts with `prefix` + ".".
  // The empty prefix is the root (default 30000, or KX_LOG_LEVEL).
  void SetLevel(const std::string& prefix, KxLevel level);
  void ClearLevel(const std::string& prefix);
  KxLevel EffectiveLevel(const std::string& loggerName) const;

  // Sinks are not owned; remove before destroying.
  void AddSink(LogSink* sink);
  void RemoveSink(LogSink* sink);
  // The standard-error sink used while no file is configured.
  void SetStderrEnabled(bool enabled);
  // Appends records to this file instead of standard error ("" = standard
  // error). The file stays open until the next call or Reset(); each record
  // is flushed as written. False (and the output unchanged) when it cannot be
  // opened.
  bool SetOutputFile(const std::string& path);

  void Write(const LogRecord& record);
  unsigned Generation() const;
  // Back to defaults: root level only, no extra sinks, standard error.
  void Reset();

 private:
  LogConfig();
  mutable std::mutex m_mutex;
  std::map<std::string, KxLevel> m_levels;
  std::vector<LogSink*> m_sinks;
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  bool m_stderr = true;
  std::string m_file;
  std::unique_ptr<std::FILE, FileCloser> m_out;
  std::atomic<unsigned> m_generation{1};
};

}  // namespace diag
}  // namespace kstr

#endif
