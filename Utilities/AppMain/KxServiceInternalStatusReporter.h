#ifndef KXSERVICEINTERNALSTATUSREPORTER_H
#define KXSERVICEINTERNALSTATUSREPORTER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "KxEvent.h"
#include "KxLogger.h"
#include "KxThread.h"

// The heartbeat of a serving process: a thread that rewrites the internal
// status file once per interval (the first write one interval after the
// start) with the seven status members, keeping any other member the file
// holds. The start time is the process's first write by any reporter. The
// construction starts the thread; the owner calls Stop, then deletes the
// object, which joins the thread.
class KxServiceInternalStatusReporter : public KxThread {
 public:
  // `interval` in seconds; 0 rewrites every 100 ms.
  KxServiceInternalStatusReporter(const std::string& appName, const std::string& internalStatusFileName,
                                  const std::uint32_t& interval);
  ~KxServiceInternalStatusReporter() override;

  void Run() override;
  // Asks the loop to end and waits up to 5 s for it; a second call does
  // nothing.
  void Stop() override;

 private:
  void WriteStatus();

  std::string m_appName;
  std::string m_internalStatusFileName;
  std::uint32_t m_interval;
  kstr::diag::KxLogger m_logger;
  std::atomic<bool> m_running;
  KxEvent m_stopped;
};

#endif
