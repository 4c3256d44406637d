#ifndef KXNEVERBLOCK_H
#define KXNEVERBLOCK_H

#include "KxStrategy.h"

// Permits every request.
class KxNeverBlock : public KxStrategy {
 public:
  explicit KxNeverBlock(const KxWString& name) : KxStrategy(name) {}
  std::uint32_t GetPrecedence() const override { return NEVER_BLOCK_PRECEDENCE; }
  // PERMIT without keyword blocking, NEVER_BLOCKED; the first category decides.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
};

#endif
