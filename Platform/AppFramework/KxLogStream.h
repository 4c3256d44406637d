#ifndef KXLOGSTREAM_H
#define KXLOGSTREAM_H

#include <ios>
#include <iosfwd>
#include <sstream>
#include <string>

#include "KxEventLog.h"
#include "KxIString.h"
#include "KxWString.h"

// One event of the application's event log being composed: made by
// KxApplication::Log, it takes the event's arguments one `<<` at a time and
// sends the event at `ends` (or `endl`). Each streamed value is one
// argument: texts as UTF-8, numbers in the stream's current base (`hex`,
// `dec` apply to the numbers after them). An event not ended when the
// stream goes away is sent then; after the send, further values are
// ignored. Not thread-safe: one composing thread.
class KxLogStream {
 public:
  KxLogStream(KxErrorCode messageId, unsigned component, const char* file, int line, int severity);
  KxLogStream(KxLogStream&& other) noexcept;
  KxLogStream(const KxLogStream&) = delete;
  KxLogStream& operator=(const KxLogStream&) = delete;
  KxLogStream& operator=(KxLogStream&&) = delete;
  ~KxLogStream();

  KxLogStream& operator<<(const char* text);
  KxLogStream& operator<<(const std::string& text);
  KxLogStream& operator<<(const wchar_t* text);
  KxLogStream& operator<<(const std::wstring& text);
  KxLogStream& operator<<(const KxIString& text);
  KxLogStream& operator<<(char c);
  KxLogStream& operator<<(short v) { return Number(v); }
  KxLogStream& operator<<(unsigned short v) { return Number(v); }
  KxLogStream& operator<<(int v) { return Number(v); }
  KxLogStream& operator<<(unsigned v) { return Number(v); }
  KxLogStream& operator<<(long v) { return Number(v); }
  KxLogStream& operator<<(unsigned long v) { return Number(v); }
  KxLogStream& operator<<(long long v) { return Number(v); }
  KxLogStream& operator<<(unsigned long long v) { return Number(v); }
  // `ends` and `endl` send the event; other manipulators set number formats.
  KxLogStream& operator<<(std::ostream& (*manip)(std::ostream&));
  KxLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));

  // Sends the event now (once).
  void Send();
  bool IsSent() const { return m_sent; }
  const KxEventRecord& GetRecord() const { return m_record; }

 private:
  template <class T>
  KxLogStream& Number(T v) {
    m_format.str(std::string());
    m_format << v;
    return Add(m_format.str());
  }
  KxLogStream& Add(std::string text);

  KxEventRecord m_record;
  std::ostringstream m_format;
  bool m_sent = false;
};

#endif
