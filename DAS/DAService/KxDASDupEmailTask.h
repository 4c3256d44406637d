#ifndef KXDASDUPEMAILTASK_H
#define KXDASDUPEMAILTASK_H

#include "KxDASAssemblyLineTask.h"
#include "KxDASDSStorage.h"

class KxDASFilterEngineTask;
class KxHashTableStorage;

// First stage of a user line with DropDuplicateEmail: holds every user back
// in a buffer storage while counting its addresses in the filter engine's
// duplicate-mail table, and at the null end marker replays the buffer into
// the filter engine, which then drops the addresses more than one user
// carries. A held record stays counted in the line's storage until its
// replayed copy is given back at the end of the chain.
//
// Without a table, or when the buffer storage cannot be opened (logged at
// error, which fails the run), records pass straight to the filter engine.
// Runs hold the run lock; Notify is called from the replay inside a run.
class KxDASDupEmailTask : public KxDASAssemblyLineTask, public KxDASDSCallback {
 public:
  KxDASDupEmailTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                    KxDASFilterEngineTask* pNext);
  ~KxDASDupEmailTask() override;

  void Run() override;
  void Stop() override;
  bool Notify(KxDSLDAPRecord* pRecord) override;

 private:
  bool Handle(KxDSLDAPRecord* pRecord);

  KxDASDSStorage& m_tTempStorage;
  KxHashTableStorage* m_pDuplicateMail = nullptr;
  bool m_bBuffering = false;
};

#endif
