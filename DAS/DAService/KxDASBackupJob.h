#ifndef KXDASBACKUPJOB_H
#define KXDASBACKUPJOB_H

#include <string>

#include "KxAutoEvent.h"
#include "KxMutex.h"
#include "KxRunnable.h"

class KxDASScheduler;

// The backup-restore job: one instance, queued on the scheduler's pool at
// start, holding a pool thread until Stop. Once woken (an update delivered
// its files) it asks the synchronisation service, once every poll period,
// for the delivery's status: "success" drops the snapshot backup, "fail"
// restores it, "pending" asks again up to BackupRetryCount times. The
// scheduler pauses it (Sleep) before every job. An answer that arrives while
// the service client's gate closes, or after Stop, is not acted on.
// Thread-safe.
class KxDASBackupJob : public KxRunnable {
 public:
  // Creates the instance on first use; stores the scheduler every time.
  static KxDASBackupJob* GetInstance(KxDASScheduler* pScheduler);
  // The instance, or null.
  static KxDASBackupJob* GetInstance();
  // Deletes the instance; its Run must have ended.
  static void Release();
  // One status check at the start of an update (BJFull, pre-ping on, files
  // sent and a backup to decide on).
  static void PingDASStatus(KxDASScheduler* pScheduler);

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
  // Acts on a delivered or failed answer; false for the other answers.
  static bool Decide(KxDASScheduler* pScheduler, int status, const std::string& strFile, bool bPing);

  bool m_bRunning = true;
  KxMutex m_tMutex{""};
  KxAutoEvent m_tWaitEvent;
  KxAutoEvent m_tProcessEvent;
  bool m_bWait = true;
  KxDASScheduler* m_pScheduler;
};

#endif
