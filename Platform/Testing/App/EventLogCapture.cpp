/*
 * Records log events and plain reports in memory so that tests can query them. The object is
 * registered as a sink for its whole lifetime, and one mutex guards both lists, so logging and
 * queries may come from different threads.
 */
#include "EventLogCapture.h"

namespace kxtest {

// The log is given this object's address, which the destructor has to withdraw before the object
// goes away.
EventLogCapture::EventLogCapture() { KxEventLog::AddSink(this); }

EventLogCapture::~EventLogCapture() { KxEventLog::RemoveSink(this); }

void EventLogCapture::Event(const KxEventRecord& record) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_events.push_back(record);
}

void EventLogCapture::Report(const std::string& text, const std::string& file, int line) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_reports.push_back({text, file, line});
}

// Returns a copy made under the lock, so the caller can walk it while new events arrive.
std::vector<KxEventRecord> EventLogCapture::Events() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_events;
}

std::vector<EventLogCapture::PlainReport> EventLogCapture::Reports() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_reports;
}

// A `component` of 0 matches any component.
bool EventLogCapture::HasEvent(KxErrorCode messageId, unsigned component) const {
  std::lock_guard<std::mutex> g(m_mutex);
  for (const KxEventRecord& e : m_events) {
    if (e.messageId == messageId && (component == 0 || e.component == component)) return true;
  }
  return false;
}

// Uses the first matching event only and joins its arguments, such as "a | b". No match and a
// match without arguments both give an empty string; HasEvent tells them apart.
std::string EventLogCapture::ArgsOf(KxErrorCode messageId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  for (const KxEventRecord& e : m_events) {
    if (e.messageId != messageId) continue;
    std::string joined;
    for (std::size_t i = 0; i < e.args.size(); ++i) joined += (i == 0 ? "" : " | ") + e.args[i];
    return joined;
  }
  return "";
}

// Matches `text` anywhere within a report, with case significant.
bool EventLogCapture::HasReport(const std::string& text) const {
  std::lock_guard<std::mutex> g(m_mutex);
  for (const PlainReport& r : m_reports) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

void EventLogCapture::Clear() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_events.clear();
  m_reports.clear();
}

}  // namespace kxtest
