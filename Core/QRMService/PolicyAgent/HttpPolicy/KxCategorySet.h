#ifndef KXCATEGORYSET_H
#define KXCATEGORYSET_H

#include <cstdint>
#include <unordered_map>

#include "KxBlockResponse.h"
#include "KxLogger.h"
#include "KxStrategy.h"

// A strategy mapping category numbers to block responses. Filled once by
// the policy load, then only read.
class KxCategorySet : public KxStrategy {
 public:
  typedef std::unordered_map<std::uint16_t, KxBlockResponse> blockResponseMap_t;

  explicit KxCategorySet(const KxWString& name);
  std::uint32_t GetPrecedence() const override { return CATEGORY_SET_PRECEDENCE; }
  // Not decided here yet: throws std::logic_error.
  void GetDisposition(const std::vector<cKXCategory>& categories, const KxUrl& url,
                      KxDisposition& disposition) const override;
  // Stores a copy for the category, replacing an earlier one; 65535 (no
  // category) is ignored.
  virtual void SetBlockResponse(std::uint16_t categoryNumber, const KxBlockResponse& response);
  // The stored response, or the shared neutral response on a miss.
  const KxBlockResponse& GetBlockResponse(std::uint16_t categoryNumber) const;
  void SetTrueFileType(bool on) { m_trueFileType = on; }

 private:
  blockResponseMap_t m_responses;
  bool m_trueFileType = false;
  kstr::diag::KxLogger m_logger;
};

#endif
