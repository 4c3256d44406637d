/*
 * Collects the streamed values of one event as text arguments and hands the record to
 * KxEventLog::Write at most once. The text and number overloads end in Add, which drops values
 * after the send. m_sent is the state that ties explicit sends, moves and the destructor together.
 */
#include "KxLogStream.h"

#include <ostream>

KxLogStream::KxLogStream(KxErrorCode messageId, unsigned component, const char* file, int line, int severity) {
  m_record.messageId = messageId;
  m_record.component = component;
  m_record.file = file != nullptr ? file : "";
  m_record.line = line;
  m_record.severity = severity;
}

KxLogStream::KxLogStream(KxLogStream&& other) noexcept
    : m_record(std::move(other.m_record)), m_sent(other.m_sent) {
  // The stream starts fresh in the new object, so number flags such as hex are carried over by
  // hand.
  m_format.flags(other.m_format.flags());
  other.m_sent = true;  // the event moved here; the source sends nothing
}

KxLogStream::~KxLogStream() {
  if (m_sent) return;
  try {
    Send();
  } catch (...) {
    // a destructor must not throw; the event log never should either
  }
}

void KxLogStream::Send() {
  if (m_sent) return;
  // Set before the write, so if Write throws, the destructor does not send the event a second
  // time.
  m_sent = true;
  KxEventLog::Write(m_record);
}

KxLogStream& KxLogStream::Add(std::string text) {
  if (!m_sent) m_record.args.push_back(std::move(text));
  return *this;
}

KxLogStream& KxLogStream::operator<<(const char* text) { return Add(text != nullptr ? text : ""); }

KxLogStream& KxLogStream::operator<<(const std::string& text) { return Add(text); }

KxLogStream& KxLogStream::operator<<(const wchar_t* text) {
  return *this << std::wstring(text != nullptr ? text : L"");
}

KxLogStream& KxLogStream::operator<<(const std::wstring& text) {
  std::string utf8;
  KxIString::WideToUTF8(KxWString(text), utf8);
  return Add(std::move(utf8));
}

KxLogStream& KxLogStream::operator<<(const KxIString& text) { return *this << text.Wide(); }

KxLogStream& KxLogStream::operator<<(char c) { return Add(std::string(1, c)); }

// A manipulator is run on a scratch stream first: `ends` writes one null character and `endl` a
// newline, and either sends the event. One that writes nothing, such as `flush`, goes to m_format.
KxLogStream& KxLogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
  // Tell `ends` and `endl` from the rest by what they write.
  std::ostringstream probe;
  manip(probe);
  const std::string written = probe.str();
  // The length is explicit because a plain "\0" literal would compare as an empty string and match
  // `flush` too.
  if (written == std::string(1, '\0') || written == "\n") {
    Send();
  } else {
    manip(m_format);
  }
  return *this;
}

KxLogStream& KxLogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  manip(m_format);
  return *this;
}
