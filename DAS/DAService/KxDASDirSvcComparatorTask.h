#ifndef KXDASDIRSVCCOMPARATORTASK_H
#define KXDASDIRSVCCOMPARATORTASK_H

#include "KxDASAssemblyLineTask.h"

class KxDSLDAPRecord;

// The stage before the LDIF storage task: compares each fresh record with
// the stored one of the same GUID (or DN, for directories without GUIDs).
// Unchanged: both are given back. Changed: passed on in eDelete with the
// stored record attached. New: passed on in eAdd. A record repeated within
// one run is dropped with a warning. A GUID record in a storage already
// keyed by DN is a critical failure that stops the update; the record in
// hand and the rest of the batch are given back. Runs hold the run lock.
class KxDASDirSvcComparatorTask : public KxDASAssemblyLineTask {
 public:
  KxDASDirSvcComparatorTask(KxDASDSStorage& rStorage, kstr::NVC::Base::KxQueuedThreadPool& rPool,
                            KxDASAssemblyLineTask* pNext);
  ~KxDASDirSvcComparatorTask() override;

  void Run() override;
  void Stop() override;

 private:
  bool Handle(KxDSLDAPRecord* pRecord);
};

#endif
