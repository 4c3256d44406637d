/*
 * Sends events and plain-text reports to the "EventLog" logger first and then to the registered
 * sinks. The logger call runs before the lock is taken; the sink list is changed and walked only
 * under one mutex. A level the logger has switched off skips just the log text, so sinks still
 * receive the record.
 */
#include "KxEventLog.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "KxLogger.h"

namespace {

struct Sinks {
  std::mutex mutex;
  std::vector<KxEventSink*> list;
};

Sinks& GetSinks() {
  static Sinks* s = new Sinks();  // used by statics of other libraries until the process ends
  return *s;
}

const kstr::diag::KxLogger& Logger() {
  static const kstr::diag::KxLogger* s_logger = new kstr::diag::KxLogger("EventLog");
  return *s_logger;
}

// An override of 1, 2 or 4 wins; any other value, -1 and 3 included, falls back to the id's top
// four bits. For example, 0x31970005 >> 28 is 3, which gives LV_ERROR.
kstr::diag::KxLevel LevelOf(const KxEventRecord& r) {
  switch (r.severity) {
    case 1:
      return kstr::diag::LV_ERROR;
    case 2:
      return kstr::diag::LV_WARN;
    case 4:
      return kstr::diag::LV_INFO;
    default:
      break;
  }
  switch (r.messageId >> 28) {
    case 2:
      return kstr::diag::LV_WARN;
    case 3:
    case 4:
      return kstr::diag::LV_ERROR;
    default:
      return kstr::diag::LV_INFO;
  }
}

}  // namespace

void KxEventLog::Write(const KxEventRecord& record) {
  const kstr::diag::KxLevel level = LevelOf(record);
  if (Logger().isEnabled(level)) {
    char head[64];
    std::snprintf(head, sizeof head, "event 0x%08X component 0x%X", record.messageId, record.component);
    std::string text = head;
    // Gives text such as "event 0x31970005 component 0x2: a | b"; without arguments the head
    // stands alone.
    for (std::size_t i = 0; i < record.args.size(); ++i) text += (i == 0 ? ": " : " | ") + record.args[i];
    Logger().Log(level, text, record.file.c_str(), "", record.line);
  }
  Sinks& s = GetSinks();
  std::lock_guard<std::mutex> g(s.mutex);
  for (KxEventSink* sink : s.list) sink->Event(record);
}

void KxEventLog::Report(const std::string& text, const std::string& file, int line) {
  Logger().Log(kstr::diag::LV_WARN, text, file.c_str(), "", line);
  Sinks& s = GetSinks();
  std::lock_guard<std::mutex> g(s.mutex);
  for (KxEventSink* sink : s.list) sink->Report(text, file, line);
}

void KxEventLog::AddSink(KxEventSink* sink) {
  Sinks& s = GetSinks();
  std::lock_guard<std::mutex> g(s.mutex);
  if (std::find(s.list.begin(), s.list.end(), sink) == s.list.end()) s.list.push_back(sink);
}

// Waits for a delivery in progress, so once this returns no sink call is still running on the
// removed pointer. Removing an unknown sink changes nothing.
void KxEventLog::RemoveSink(KxEventSink* sink) {
  Sinks& s = GetSinks();
  std::lock_guard<std::mutex> g(s.mutex);
  s.list.erase(std::remove(s.list.begin(), s.list.end(), sink), s.list.end());
}
