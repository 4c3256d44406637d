#ifndef KXDASBACKUPJOB_H
#define KXDASBACKUPJOB_H

#include "KxAutoEvent.h"
#include "KxMutex.h"
#include "KxRunnable.h"

class KxDASScheduler;

// The backup-restore job: one instance, queued on the scheduler's pool at
// start, holding a pool thread until Stop. The scheduler pauses it (Sleep)
// before every job; an update that delivered its files wakes it (Wakeup).
// This form waits only: it does not yet ask the synchronisation service
// for the delivery's status. Thread-safe.
class KxDASBackupJob : public KxRunnable {
 public:
  // Creates the instance on first use; stores the scheduler every time.
  static KxDASBackupJob* GetInstance(KxDASScheduler* pScheduler);
  // The instance, or null.
  static KxDASBackupJob* GetInstance();
  // Deletes the instance; its Run must have ended.
  static void Release();

  ~KxDASBackupJob() override = default;

  void Run() override;
  void Stop() override;
  bool IsRunning();
  // Puts the job to sleep and returns once it has reached its wait.
  void Sleep();
  void Wakeup();
  void SetWait(bool bWait);
  bool IsWaiting();
  unsigned int GetWaitTime();

 private:
  explicit KxDASBackupJob(KxDASScheduler* pScheduler) : m_pScheduler(pScheduler) {}

  bool m_bRunning = true;
  KxMutex m_tMutex{""};
  KxAutoEvent m_tWaitEvent;
  KxAutoEvent m_tProcessEvent;
  bool m_bWait = true;
  KxDASScheduler* m_pScheduler;
};

#endif
