#include "KxLogger.h"

#include "LogConfig.h"

namespace kstr {
namespace diag {

KxLogger::KxLogger(std::string name) : m_name(std::move(name)) {}

bool KxLogger::isEnabled(KxLevel level) const {
  LogConfig& config = LogConfig::Instance();
  const unsigned gen = config.Generation();
  if (m_generation.load(std::memory_order_acquire) != gen) {
    m_level.store(config.EffectiveLevel(m_name), std::memory_order_relaxed);
    m_generation.store(gen, std::memory_order_release);
  }
  return level >= m_level.load(std::memory_order_relaxed);
}

void KxLogger::Log(KxLevel level, const std::string& text, const char* file, const char* function,
                   int line) const {
  if (!isEnabled(level)) return;
  LogRecord r;
  r.logger = m_name;
  r.level = level;
  r.text = text;
  r.file = file ? file : "";
  r.function = function ? function : "";
  r.line = line;
  LogConfig::Instance().Write(r);
}

void KxLogStream::flush(const char* file, const char* function, int line) {
  m_logger.Log(m_level, str(), file, function, line);
  str(std::string());
}

void LogComposeFailure(const KxLogger& logger, const char* what, bool known, const char* file,
                       const char* function, int line) {
  try {
    std::string text;
    if (!known) {
      text = "<DIAG_LOG macro caught unknown exception>";
    } else {
      text = std::string("<DIAG_LOG macro caught std::exception - ") + (what ? what : "what() == NULL") + ">";
    }
    logger.Log(LV_ERROR, text, file, function, line);
  } catch (...) {
    // Logging must never throw out of the macro.
  }
}

}  // namespace diag
}  // namespace kstr
