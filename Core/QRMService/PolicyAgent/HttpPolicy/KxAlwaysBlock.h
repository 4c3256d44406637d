#ifndef KXALWAYSBLOCK_H
#define KXALWAYSBLOCK_H

#include "KxStrategy.h"

// Blocks every request.
class KxAlwaysBlock : public KxStrategy {
 public:
  explicit KxAlwaysBlock(const KxWString& name) : KxStrategy(name) {}
  std::uint32_t GetPrecedence() const override { return ALWAYS_BLOCK_PRECEDENCE; }
  // BLOCK with keyword blocking, ALWAYS_BLOCKED; the first category decides.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
};

#endif
