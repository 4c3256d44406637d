#ifndef KXDASDIRSVCWORK_H
#define KXDASDIRSVCWORK_H

#include "KxDASDirSvc.h"

// The update job (its frame only, see KxDASDirSvc).
class KxDASDirSvcWork : public KxDASDirSvc {
 public:
  explicit KxDASDirSvcWork(KxDASScheduler& scheduler) : KxDASDirSvc(scheduler, eUpdate) {}
};

#endif
