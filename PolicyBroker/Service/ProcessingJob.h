#ifndef KSTR_POLICYBROKER_SERVICE_PROCESSINGJOB_H
#define KSTR_POLICYBROKER_SERVICE_PROCESSINGJOB_H

#include <cstdint>

#include "Statistics.h"
#include "Task.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// A worker: runs tasks from the work queue until a null task, an idle wait
// that ends while the pool may shrink, or a task that throws; then reports
// its end to the monitor.
class ProcessingJob {
 public:
  ProcessingJob(int id, const ProcessingTaskQueuePtr& input, const MonitorTaskQueuePtr& output,
                const BackgroundTaskQueuePtr& background, Statistics& statistics);

  // The worker thread's body: 0, or all bits set after a logged exception.
  std::uintptr_t operator()();
  void MainLoop();
  void OnExit();
  void MarkActivity(bool busy) { m_Statistics.MarkProcessingActivity(busy); }

  int GetID() const { return m_ID; }
  const BackgroundTaskQueuePtr& GetBackgroundQueue() const { return m_pBackground; }

 private:
  int m_ID;
  ProcessingTaskQueuePtr m_pInput;
  MonitorTaskQueuePtr m_pOutput;
  BackgroundTaskQueuePtr m_pBackground;
  Statistics& m_Statistics;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
