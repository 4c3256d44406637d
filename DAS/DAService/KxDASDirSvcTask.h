#ifndef KXDASDIRSVCTASK_H
#define KXDASDIRSVCTASK_H

#include <memory>

#include "KxDASDirSvc.h"
#include "KxMutex.h"
#include "KxRunnable.h"

// Wraps one job (owned) as the scheduler's current task. Running from
// construction until Stop; a task stopped before it ran does nothing.
class KxDASDirSvcTask : public KxRunnable {
 public:
  explicit KxDASDirSvcTask(std::unique_ptr<KxDASDirSvc> job) : m_pDirSvc(std::move(job)) {}
  void Run() override;
  // Under the task's mutex: stops the job and the task.
  void Stop() override;
  bool IsRunning();
  KxDASDirSvc& Job() const { return *m_pDirSvc; }

 private:
  bool m_bRunning = true;
  std::unique_ptr<KxDASDirSvc> m_pDirSvc;
  KxMutex m_tMutex{""};
};

#endif
