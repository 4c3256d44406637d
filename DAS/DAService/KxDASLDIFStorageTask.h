#ifndef KXDASLDIFSTORAGETASK_H
#define KXDASLDIFSTORAGETASK_H

#include <atomic>
#include <cstdint>

#include "KxDASAssemblyLineTask.h"

class KxDASLDIFStorage;

// The last stage of every chain: stores each record's change through the
// LDIF storage of the line's snapshot storage, which hands the record back.
// It passes nothing on.
//
// After a failed store ("Failed to save LDIF record", which sets the error
// state and so fails the run) the task stores nothing more: the failing
// record and every later one are given back, so the line's wait for its
// records ends. Runs hold the run lock, like the other stages.
class KxDASLDIFStorageTask : public KxDASAssemblyLineTask {
 public:
  // Opens the LDIF storage of `rStorage`; starts only when that succeeds.
  KxDASLDIFStorageTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                       KxDASAssemblyLineTask* pNext);
  // Closes the LDIF storage. No run may be in progress.
  ~KxDASLDIFStorageTask() override;

  void Run() override;
  // Stops the task and shuts the LDIF storage down (the run's files go).
  void Stop() override;
  // Closes the LDIF storage's files at the end of a run; the counters are
  // 0 afterwards, so read them first.
  void Finalize();

  std::uint32_t GetRecordsAdded();
  std::uint32_t GetRecordsModified();
  std::uint32_t GetRecordsDeleted();

 private:
  KxDASLDIFStorage& m_tLDIFStorage;
  std::atomic<bool> m_bFailed{false};
};

#endif
