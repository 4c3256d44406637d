#ifndef KXDASDIRSVCRESET_H
#define KXDASDIRSVCRESET_H

#include "KxDASDirSvc.h"

// The reset job (its frame only, see KxDASDirSvc).
class KxDASDirSvcReset : public KxDASDirSvc {
 public:
  explicit KxDASDirSvcReset(KxDASScheduler& scheduler) : KxDASDirSvc(scheduler, eReset) {}
};

#endif
