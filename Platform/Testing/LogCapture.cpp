/*
 * Keeps log records in memory so a test can assert on them. Construction saves the prefix's
 * effective level, sets the requested one and registers the object as a sink; Write then stores
 * matching records, and the queries scan that list under the same mutex. Destruction unregisters
 * the sink before it puts the level back.
 */
#include "LogCapture.h"

namespace kxtest {

using kstr::diag::LogConfig;

LogCapture::LogCapture(std::string prefix, kstr::diag::KxLevel level)
    : m_prefix(std::move(prefix)), m_hadLevel(false), m_oldLevel(0) {
  LogConfig& config = LogConfig::Instance();
  m_oldLevel = config.EffectiveLevel(m_prefix);
  m_hadLevel = true;
  config.SetLevel(m_prefix, level);
  config.AddSink(this);
}

LogCapture::~LogCapture() {
  LogConfig& config = LogConfig::Instance();
  config.RemoveSink(this);
  if (m_prefix.empty()) {
    config.SetLevel("", m_oldLevel);
  } else {
    // Dropping the override first lets an inherited level show through again. An explicit one is
    // set only if the result still differs from the saved level.
    config.ClearLevel(m_prefix);
    if (config.EffectiveLevel(m_prefix) != m_oldLevel) config.SetLevel(m_prefix, m_oldLevel);
  }
}

bool LogCapture::Matches(const std::string& logger, const std::string& prefix) const {
  if (prefix.empty()) return true;
  if (logger.compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix must end at a name boundary: "net" matches "net", "net.tcp" and "net 1", but not
  // "network". The size test comes first so that the index stays inside the name.
  return logger.size() == prefix.size() || logger[prefix.size()] == '.' || logger[prefix.size()] == ' ';
}

void LogCapture::Write(const kstr::diag::LogRecord& record) {
  // Needs no lock, as m_prefix does not change after construction.
  if (!Matches(record.logger, m_prefix)) return;
  std::lock_guard<std::mutex> g(*m_mutex);
  m_records.push_back(record);
}

bool LogCapture::Has(kstr::diag::KxLevel level, const std::string& text) const {
  std::lock_guard<std::mutex> g(*m_mutex);
  for (const auto& r : m_records) {
    if (r.level == level && r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> g(*m_mutex);
  for (const auto& r : m_records) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::Lines(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(*m_mutex);
  std::vector<std::string> out;
  for (const auto& r : m_records) {
    if (Matches(r.logger, prefix)) out.push_back(r.text);
  }
  return out;
}

std::vector<kstr::diag::LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> g(*m_mutex);
  return m_records;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> g(*m_mutex);
  m_records.clear();
}

}  // namespace kxtest
