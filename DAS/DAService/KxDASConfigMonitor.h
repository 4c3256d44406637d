#ifndef KXDASCONFIGMONITOR_H
#define KXDASCONFIGMONITOR_H

#include <atomic>
#include <string>

#include "KxAutoEvent.h"
#include "KxErrorCode.h"
#include "KxRunnable.h"
#include "KxSleep.h"

class KxDASConfig;
class KxDASIniParams;
class KxDASScheduler;

// UID mode: once a second checks whether "das.ini" changed or a REST
// request asked for a synchronisation; then re-reads das.ini and, when the
// agent is idle, reloads the configuration and queues an update of every
// server. Runs on a pool thread until Stop, until das.ini leaves UID mode,
// or until the status logger turns fatal (then "DAS exits" and
// kstr::Exit(0)). StartRestSync and Stop may be called from any thread.
class KxDASConfigMonitor : public KxRunnable {
 public:
  KxDASConfigMonitor(KxDASScheduler* pScheduler, KxDASConfig& rConfig, KxDASIniParams& rParams);
  ~KxDASConfigMonitor() override = default;

  KxErrorCode Start() { return 0; }
  void StartRestSync() { m_bSync = true; }
  bool IsRunning();
  void Run() override;
  // Ends the loop and waits for it (at once when it never ran, or when an
  // earlier Stop waited).
  void Stop() override;
  // One check; true when it acted on a change or a request.
  bool MonitorConfig(const std::string& strPath);

  // Forgets the modification time seen last (tests).
  static void ResetFileStatus();

 private:
  KxAutoEvent m_tStopEvent;
  std::atomic<bool> m_bRunning{true};
  KxDASConfig& m_tDASConfig;
  KxDASIniParams& m_tDASIniParams;
  KxDASScheduler* m_pScheduler;
  std::atomic<bool> m_bSync{false};
  std::atomic<bool> m_bStarted{false};
  std::atomic<bool> m_bStopWaited{false};
  // The pause between checks; Stop cuts it short.
  KxSleep m_tSleep{1000};
};

#endif
