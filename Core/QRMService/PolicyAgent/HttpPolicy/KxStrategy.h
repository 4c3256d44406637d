#ifndef KXSTRATEGY_H
#define KXSTRATEGY_H

#include <vector>

#include "BaseStrategy.h"
#include "KxDisposition.h"
#include "KxSmartPointer.h"
#include "cKXCategory.h"

class KxUrl;

// A web strategy: turns a request's categories and URL into a disposition.
class KxStrategy : public BaseStrategy {
 public:
  explicit KxStrategy(const KxWString& name) : BaseStrategy(name) {}
  virtual void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                              KxDisposition& disposition) const = 0;
};

typedef KxSmartPointer<KxStrategy, DefaultReaper<KxStrategy> > strategyRef_t;

#endif
