#ifndef KXEVENTLOG_H
#define KXEVENTLOG_H

#include <string>
#include <vector>

#include "KxErrorCode.h"

// One numbered event of the application's event log. The message text for
// the id lives in a message catalogue outside the program; the arguments
// are what the caller streamed, each as UTF-8 text.
struct KxEventRecord {
  KxErrorCode messageId = 0;
  unsigned component = 0;
  std::string file;
  int line = 0;
  int severity = -1;  // override: -1 from the id, 1 error, 2 warning, 4 information
  std::vector<std::string> args;
};

// Receives the event log's records and plain-text reports. Called with the
// event log's lock held, from any thread: record and return; never call
// back into the event log.
class KxEventSink {
 public:
  virtual ~KxEventSink() = default;
  virtual void Event(const KxEventRecord& record) = 0;
  virtual void Report(const std::string& text, const std::string& file, int line) = 0;
};

// The process's event log. Every record and report is written to the
// diagnostic logger "EventLog" (events at the level of their severity:
// the override when given, else the id's leading hex digit: 1 information,
// 2 warning, 3 and 4 error; plain reports at warning) and handed to every
// sink added. Thread-safe.
class KxEventLog {
 public:
  static void Write(const KxEventRecord& record);
  static void Report(const std::string& text, const std::string& file, int line);

  // Sinks are not owned; remove one before it goes away.
  static void AddSink(KxEventSink* sink);
  static void RemoveSink(KxEventSink* sink);
};

#endif
