#ifndef KSTR_POLICYBROKER_SERVICE_TASK_H
#define KSTR_POLICYBROKER_SERVICE_TASK_H

#include "MessageQueue.h"
#include "RefCounted.h"
#include "refcnt_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ProcessingJob;
class MonitorJob;
class BackgroundJob;

// A reference-counted unit of work run by a job of type T. A null task
// pointer asks the receiving job to stop.
template <class T>
class Task : public RefCounted<> {
 public:
  virtual void Execute(T& job) = 0;
};

// A reference-counted blocking queue of task pointers.
template <class T>
class TaskQueue : public RefCounted<>, public MessageQueue<refcnt_ptr<Task<T>>> {};

typedef refcnt_ptr<Task<ProcessingJob>> ProcessingTaskPtr;
typedef refcnt_ptr<Task<MonitorJob>> MonitorTaskPtr;
typedef refcnt_ptr<Task<BackgroundJob>> BackgroundTaskPtr;
typedef refcnt_ptr<TaskQueue<ProcessingJob>> ProcessingTaskQueuePtr;
typedef refcnt_ptr<TaskQueue<MonitorJob>> MonitorTaskQueuePtr;
typedef refcnt_ptr<TaskQueue<BackgroundJob>> BackgroundTaskQueuePtr;

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
