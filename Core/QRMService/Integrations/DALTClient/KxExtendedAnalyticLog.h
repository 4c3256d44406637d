#ifndef KXEXTENDEDANALYTICLOG_H
#define KXEXTENDEDANALYTICLOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxExtendedLog.h"

// Analytic results (type 2). Data: u16 static category, u8 its reason, u32
// transaction attributes, u16 count N, then N entries of u16 analytic id,
// u32 scan attributes, u8 direction, u16 category, u32 reason code and the
// string reason.
class KxExtendedAnalyticLog : public KxExtendedLog {
 public:
  struct DynamicCatData {
    std::uint16_t m_analyticId = 0;
    std::uint32_t m_scanAttributes = 0;
    std::uint8_t m_direction = 0;
    std::uint16_t m_category = 0;
    std::uint32_t m_reasonCode = 0;
    std::string m_reasonString;
  };

  KxExtendedAnalyticLog() : KxExtendedLog(eAnalytic) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedAnalytic Log Record Type"
  // when its type is another.
  explicit KxExtendedAnalyticLog(const KxExtendedLog& source);
  ~KxExtendedAnalyticLog() override = default;

  int Decode() override;
  int Encode() override;

  std::vector<DynamicCatData> m_dynamicCategories;
  std::uint16_t m_staticCategory = 0;
  std::uint8_t m_staticCategoryReason = 0;
  std::uint32_t m_transactionAttributes = 0;
};

#endif
