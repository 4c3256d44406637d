#include "KxApplication.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "BasicException.h"
#include "KxIString.h"

KxApplication::KxApplication(const KxWString& applicationName)
    : m_name(applicationName), m_previous(Slot()) {
  Slot() = this;
}

KxApplication::~KxApplication() {
  if (Slot() == this) Slot() = m_previous;
}

bool KxApplication::Exists() { return Slot() != nullptr; }

KxApplication* KxApplication::Itself() { return Slot(); }

KxLogStream KxApplication::Log(KxErrorCode messageId, unsigned component, const char* file, int line,
                               int severity) {
  return KxLogStream(messageId, component, file, line, severity);
}

void KxApplication::Trace(const std::string& text, const char* file, int line) {
  KxEventLog::Report(text, file != nullptr ? file : "", line);
}

void KxApplication::Trace(const KxWString& text, const char* file, int line) {
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  Trace(utf8, file, line);
}

std::string KxApplication::GetCurrentWorkingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw kstr::SysException("getcwd", errno);
    buf.resize(buf.size() * 2);
  }
  std::string dir(buf.data());
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}
