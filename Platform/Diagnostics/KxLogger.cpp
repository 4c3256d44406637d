#include "KxLogger.h"

#include "LogConfig.h"

namespace kstr {
namespace diag {

namespace {

// Control characters in outside text (a user name, a URL) must not start a
// forged line in the log: newline and return read "\n" and "\r", the others
// (tab kept) "\xNN".
std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\t') {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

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
  r.text = EscapeControls(text);
  r.file = file ? file : "";
  r.function = function ? function : "";
  r.line = line;
  LogConfig::Instance().Write(r);
}

void KxLogStream::flush(const char* file, const char* function, int line) {
  // A record composed in the string-stream idiom ends in std::ends: that
  // terminator is not part of the text (the log would show it as "\x00").
  std::string text = str();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  m_logger.Log(m_level, text, file, function, line);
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
