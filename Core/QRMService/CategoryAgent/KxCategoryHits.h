#ifndef KXCATEGORYHITS_H
#define KXCATEGORYHITS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxWString.h"
#include "cKXCategory.h"

// How often each category was returned by the lookups since construction or
// the last Reset. Counts are unsigned 32-bit and wrap. Registered for
// inspection as "FilteringService.Categories.CategoryHits".
//
// Threading: each counting thread counts on a stripe of its own (threads
// spread over kStripes stripes, each made at its first count), so lookups
// on different CPUs write no line another lookup writes; readers sum the
// stripes. The counts are atomics, so counting takes no lock; a reader
// running beside counters may see the total and the per-category counts a
// few hits apart. Reset is not atomic with counting.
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
  void Count(KX_CATEGORY_NUMBER number);

  static constexpr std::size_t kNumbers = 1u << (8 * sizeof(KX_CATEGORY_NUMBER));
  static constexpr unsigned kStripes = 16;
  struct Stripe {
    alignas(64) std::atomic<std::uint32_t> total{0};
    // By category number.
    alignas(64) std::atomic<std::uint32_t> counts[kNumbers] = {};
  };
  // The calling thread's stripe, made at its first count.
  Stripe& MyStripe();

  std::atomic<Stripe*> m_stripes[kStripes] = {};  // made once, by the thread that sets the slot
  std::unique_ptr<Stripe> m_owned[kStripes];         // the stripes above; written once by that thread
  // By category number: the numbers counted since the last Reset (a count
  // that wrapped to 0 still shows). Written once per number: read-mostly.
  std::unique_ptr<std::atomic<bool>[]> m_counted;
  kstr::diag::KxLogger m_logger;
};

#endif
