#ifndef KXTEST_EVENTLOGCAPTURE_H
#define KXTEST_EVENTLOGCAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "KxEventLog.h"

namespace kxtest {

// Records every event (id, component, severity, arguments) and plain-text
// report of the application's event log while it lives. Thread-safe.
class EventLogCapture : public KxEventSink {
 public:
  struct PlainReport {
    std::string text;
    std::string file;
    int line = 0;
  };

  EventLogCapture();
  ~EventLogCapture() override;
  EventLogCapture(const EventLogCapture&) = delete;
  EventLogCapture& operator=(const EventLogCapture&) = delete;

  void Event(const KxEventRecord& record) override;
  void Report(const std::string& text, const std::string& file, int line) override;

  std::vector<KxEventRecord> Events() const;
  std::vector<PlainReport> Reports() const;
  // True when an event with this id was written (and, when `component` is
  // not 0, with this component).
  bool HasEvent(KxErrorCode messageId, unsigned component = 0) const;
  // The arguments of the first event with this id joined by " | ", or ""
  // when there is none.
  std::string ArgsOf(KxErrorCode messageId) const;
  // True when a plain-text report contains `text`.
  bool HasReport(const std::string& text) const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<KxEventRecord> m_events;
  std::vector<PlainReport> m_reports;
};

}  // namespace kxtest

#endif
