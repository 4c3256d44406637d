#include "KxExtendedAnalyticLog.h"

#include <algorithm>

#include "KxBStream.h"
#include "KxLogString.h"

KxExtendedAnalyticLog::KxExtendedAnalyticLog(const KxExtendedLog& source) : KxExtendedLog(eAnalytic) {
  ConvertFrom(source, "Invalid KxExtendedAnalytic Log Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedAnalyticLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    m_dynamicCategories.clear();
    std::uint16_t count = 0;
    in >> m_staticCategory >> m_staticCategoryReason >> m_transactionAttributes >> count;
    for (std::uint16_t i = 0; i < count; ++i) {
      DynamicCatData d;
      in >> d.m_analyticId >> d.m_scanAttributes >> d.m_direction >> d.m_category >> d.m_reasonCode;
      KxLogString::Read(in, d.m_reasonString);
      m_dynamicCategories.push_back(std::move(d));
    }
  });
}

int KxExtendedAnalyticLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    // The count is 16 bits: entries past 65,535 are not written.
    const std::size_t count = std::min<std::size_t>(m_dynamicCategories.size(), 65535);
    out << m_staticCategory << m_staticCategoryReason << m_transactionAttributes << static_cast<std::uint16_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const DynamicCatData& d = m_dynamicCategories[i];
      out << d.m_analyticId << d.m_scanAttributes << d.m_direction << d.m_category << d.m_reasonCode;
      KxLogString::Write(out, d.m_reasonString);
    }
  });
}
