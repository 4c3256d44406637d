/*
 * Fills in a fixed disposition from one flag, so that block response, block flag and logging
 * disposition agree; the two strategies differ only in the flag they pass, and neither looks at
 * the URL.
 */
#include "KxAlwaysBlock.h"
#include "KxNeverBlock.h"

namespace {

void Fixed(const std::vector<cKXCategory>& categories, KxDisposition& disposition, bool block) {
  KxBlockResponse response = KxBlockResponse::Neutral();
  if (block) {
    response.SetupAlwaysBlock();
  } else {
    response.SetupNeverBlock();
  }
  disposition.SetBlockResponse(response);
  disposition.SetBlockRequest(block);
  disposition.SetLoggingDisposition(block ? KxDisposition::ALWAYS_BLOCKED : KxDisposition::NEVER_BLOCKED);
  // With no categories the disposition keeps the block category it came with.
  if (!categories.empty()) disposition.SetBlockCategory(categories.front());
}

}  // namespace

void KxAlwaysBlock::GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl&,
                                   KxDisposition& disposition) const {
  Fixed(categories, disposition, true);
}

void KxNeverBlock::GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl&,
                                  KxDisposition& disposition) const {
  Fixed(categories, disposition, false);
}
