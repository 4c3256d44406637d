#ifndef KXCATEGORYHITS_H
#define KXCATEGORYHITS_H

#include <cstdint>
#include <map>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxWString.h"
#include "cKXCategory.h"

// How often each category was returned by the lookups since construction or
// the last Reset. Counts are unsigned 32-bit and wrap. Every operation holds
// one lock, so the map and the total always agree. Registered for
// inspection as "FilteringService.Categories.CategoryHits".
class KxCategoryHits : public kstr::diag::KxInspectable {
 public:
  typedef std::map<KX_CATEGORY_NUMBER, std::uint32_t> CategoryHitMap_t;

  KxCategoryHits();
  ~KxCategoryHits() override;
  KxCategoryHits(const KxCategoryHits&) = delete;
  KxCategoryHits& operator=(const KxCategoryHits&) = delete;

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Counts every element once, in order.
  void Add(const std::vector<cKXCategory>& cats);
  void Add(KX_CATEGORY_NUMBER number);
  // 0 for an uncounted number (no entry is made).
  std::uint32_t Get(KX_CATEGORY_NUMBER number);
  std::uint32_t GetTotal();
  void Reset();
  // "lang=L,total=T,n=c,..." ascending by number.
  void GetString(KxWString& out);

 private:
  KxCriticalSection m_critical;
  std::uint32_t m_totalHits = 0;
  CategoryHitMap_t m_categoryHitMap;
  kstr::diag::KxLogger m_logger;
};

#endif
