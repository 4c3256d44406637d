#ifndef KXTEST_LOGCAPTURE_H
#define KXTEST_LOGCAPTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxLogger.h"
#include "LogConfig.h"

namespace kxtest {

// Records every record written under a logger-name prefix while it lives and
// sets that prefix's level ("" = every logger). Restores the level after.
class LogCapture : public kstr::diag::LogSink {
 public:
  explicit LogCapture(std::string prefix = "", kstr::diag::KxLevel level = kstr::diag::LV_TRACE);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Write(const kstr::diag::LogRecord& record) override;

  // True when a record at exactly `level` contains `text`.
  bool Has(kstr::diag::KxLevel level, const std::string& text) const;
  // True when any record contains `text`.
  bool Contains(const std::string& text) const;
  // Texts of the records whose logger name starts with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix = "") const;
  std::vector<kstr::diag::LogRecord> Records() const;
  void Clear();

 private:
  bool Matches(const std::string& logger, const std::string& prefix) const;
  std::string m_prefix;
  bool m_hadLevel;
  kstr::diag::KxLevel m_oldLevel;
  // On the heap: a std::mutex never tells ThreadSanitizer that it is gone, so
  // one on the stack would share its lock order with any mutex a later test
  // puts at the same address (false lock-order inversions in a whole run).
  const std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
  std::vector<kstr::diag::LogRecord> m_records;
};

}  // namespace kxtest

#endif
