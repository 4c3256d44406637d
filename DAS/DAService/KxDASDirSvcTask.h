#ifndef KXDASDIRSVCTASK_H
#define KXDASDIRSVCTASK_H

#include <memory>

#include "KxDASDirSvc.h"
#include "KxRunnable.h"

// Wraps one job (owned) as the scheduler's current task.
class KxDASDirSvcTask : public KxRunnable {
 public:
  explicit KxDASDirSvcTask(std::unique_ptr<KxDASDirSvc> job) : m_pJob(std::move(job)) {}
  void Run() override { m_pJob->Run(); }
  void Stop() override { m_pJob->Stop(); }
  KxDASDirSvc& Job() const { return *m_pJob; }

 private:
  std::unique_ptr<KxDASDirSvc> m_pJob;
};

#endif
