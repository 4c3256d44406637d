#include "KxLogger.h"

#include "LogConfig.h"

namespace kstr {
namespace diag {

namespace {

// Control characters in outside text (a user name, a URL) must not start a
// forged line in the log. A line feed, as the programs' own texts have them
// ("\nDAS job started ..."), breaks the line, and the next line is indented,
// so it can never read as a record of its own; line feeds that end the text
// are dropped (the sink ends the record). A return before a line feed goes
// with it; other returns read "\r", the other controls (tab kept) "\xNN".
std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kContinuation[] = "\n    ";
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || (text[end - 1] == '\r' && end < text.size()))) --end;
  std::string out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) {
      out += text[i];
    } else if (c == '\t') {
      out += text[i];
    } else if (c == '\n') {
      out += kContinuation;
    } else if (c == '\r' && i + 1 < end && text[i + 1] == '\n') {
      // the line feed that follows breaks the line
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
