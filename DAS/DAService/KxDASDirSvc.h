#ifndef KXDASDIRSVC_H
#define KXDASDIRSVC_H

#include <atomic>
#include <functional>
#include <string>

class KxDASScheduler;

// A directory-service job as the scheduler runs it: an update or a reset of
// one server (an empty name: every configured server). Only the frame the
// scheduler needs; the job's own body is a test hook until the update and
// reset jobs exist. Stop may be called from any thread.
class KxDASDirSvc {
 public:
  enum Kind { eUpdate, eReset };
  // A test's job body, run by Run in place of the job's work.
  typedef std::function<void(KxDASDirSvc& job)> Body_t;

  KxDASDirSvc(KxDASScheduler& scheduler, Kind kind) : m_tScheduler(scheduler), m_eKind(kind) {}
  virtual ~KxDASDirSvc() = default;
  KxDASDirSvc(const KxDASDirSvc&) = delete;
  KxDASDirSvc& operator=(const KxDASDirSvc&) = delete;

  void SetServername(const std::string& strServer, unsigned short usPort) {
    m_strServername = strServer;
    m_usPort = usPort;
  }
  const std::string& GetServername() const { return m_strServername; }
  unsigned short GetPort() const { return m_usPort; }
  Kind GetKind() const { return m_eKind; }
  KxDASScheduler& Scheduler() const { return m_tScheduler; }

  virtual void Run();
  virtual void Stop() { m_bStopped = true; }
  bool IsRunning() const { return !m_bStopped; }

  // Installs the body every job runs (null: jobs do nothing). Tests.
  static void SetTestBody(Body_t body);

 private:
  KxDASScheduler& m_tScheduler;
  const Kind m_eKind;
  std::string m_strServername;
  unsigned short m_usPort = 0;
  std::atomic<bool> m_bStopped{false};
};

#endif
