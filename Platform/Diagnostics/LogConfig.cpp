/*
 * Resolves a logger's level from dotted-name prefixes and passes each record to the sinks, then to
 * one output: the configured file, or else standard error. One mutex guards the levels, sinks and
 * output, and it stays held while a record is written. The generation counter is atomic and read
 * without the mutex; each level change and Reset raises it, so a caller that kept an earlier value
 * can tell that levels may have changed.
 */
#include "LogConfig.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Clock.h"

namespace kstr {
namespace diag {
namespace {

// Rounds down to the nearest named level: a value just above LV_WARN still prints as WARN.
const char* LevelName(KxLevel level) {
  if (level >= LV_FATAL) return "FATAL";
  if (level >= LV_ERROR) return "ERROR";
  if (level >= LV_WARN) return "WARN";
  if (level >= LV_INFO) return "INFO";
  if (level >= LV_DEBUG) return "DEBUG";
  return "TRACE";
}

KxLevel RootFromEnvironment() {
  const char* env = std::getenv("KX_LOG_LEVEL");
  if (env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // The whole text must be a number: "30000x" stops at the x and falls back to LV_WARN. A number
    // that matches no named level is accepted as it stands.
    if (end && *end == '\0') return static_cast<KxLevel>(v);
  }
  return LV_WARN;
}

std::string FormatLine(const LogRecord& r) {
  timespec now = Clock::Now();
  tm t;
  localtime_r(&now.tv_sec, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
  char ms[24];
  // Zero-padded to three digits: 7000000 ns prints as ".007".
  std::snprintf(ms, sizeof ms, ".%03ld", now.tv_nsec / 1000000);
  return std::string(stamp) + ms + " " + LevelName(r.level) + " [" + r.logger + "] " + r.text + "\n";
}

}  // namespace

LogConfig& LogConfig::Instance() {
  static LogConfig* instance = new LogConfig();  // intentionally never destroyed
  return *instance;
}

LogConfig::LogConfig() { m_levels[""] = RootFromEnvironment(); }

void LogConfig::SetLevel(const std::string& prefix, KxLevel level) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_levels[prefix] = level;
  m_generation.fetch_add(1, std::memory_order_acq_rel);
}

void LogConfig::ClearLevel(const std::string& prefix) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (prefix.empty()) {
    // The root is recomputed, not erased, so the last probe of EffectiveLevel still finds an
    // entry.
    m_levels[""] = RootFromEnvironment();
  } else {
    m_levels.erase(prefix);
  }
  m_generation.fetch_add(1, std::memory_order_acq_rel);
}

KxLevel LogConfig::EffectiveLevel(const std::string& name) const {
  std::lock_guard<std::mutex> g(m_mutex);
  // Longest configured prefix that ends on a dot boundary wins.
  std::string probe = name;
  // With "a.b" configured, "a.b.c" misses, is cut to "a.b" and matches. "a.bc" is cut straight to
  // "a", so it never picks up the level of "a.b".
  while (true) {
    auto it = m_levels.find(probe);
    if (it != m_levels.end()) return it->second;
    if (probe.empty()) return LV_WARN;
    std::size_t dot = probe.rfind('.');
    probe = dot == std::string::npos ? std::string() : probe.substr(0, dot);
  }
}

void LogConfig::AddSink(LogSink* sink) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_sinks.push_back(sink);
}

void LogConfig::RemoveSink(LogSink* sink) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
    // Drops one registration; a sink added twice must be removed twice.
    if (*it == sink) {
      m_sinks.erase(it);
      return;
    }
  }
}

void LogConfig::SetStderrEnabled(bool enabled) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_stderr = enabled;
}

bool LogConfig::SetOutputFile(const std::string& path) {
  // Declared before the lock guard, so the previous file closes after the mutex is released.
  std::unique_ptr<std::FILE, FileCloser> out;
  if (!path.empty()) {
    out.reset(std::fopen(path.c_str(), "ae"));  // 'e': not inherited by children
    if (!out) return false;
  }
  std::lock_guard<std::mutex> g(m_mutex);
  m_file = path;
  m_out.swap(out);  // the previous file closes when `out` goes
  return true;
}

void LogConfig::Write(const LogRecord& record) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (LogSink* s : m_sinks) {
    // A throwing sink must not keep the record from the later sinks or the output. The mutex is
    // not recursive, so a sink must not call back into a method here that locks it.
    try {
      s->Write(record);
    } catch (...) {
    }
  }
  if (m_out) {
    const std::string line = FormatLine(record);
    std::fwrite(line.data(), 1, line.size(), m_out.get());
    std::fflush(m_out.get());
  } else if (m_stderr) {
    const std::string line = FormatLine(record);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

unsigned LogConfig::Generation() const { return m_generation.load(std::memory_order_acquire); }

void LogConfig::Reset() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_levels.clear();
  m_levels[""] = RootFromEnvironment();
  m_sinks.clear();
  m_stderr = true;
  m_file.clear();
  m_out.reset();
  m_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace diag
}  // namespace kstr
