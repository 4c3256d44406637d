/*
 * Counts category hits on stripes that are made on demand and summed on reading. Both Add
 * overloads go through Count, which asks MyStripe for the thread's stripe, raises the number's
 * counter there, marks the number in a flag array shared by all stripes, and raises the stripe's
 * total. GetString walks those flags, so it sums the stripes only for numbers that were counted,
 * and HandleInspection reports the same text together with the total.
 */
#include "KxCategoryHits.h"

#include <memory>
#include <sstream>
#include <string>

#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"
#include "KxThreadStripe.h"

namespace {
const char kCategoryHitsName[] = "FilteringService.Categories.CategoryHits";
}  // namespace

// The trailing parentheses start the flags as false, and registering in the body means that an
// inspection finds every member ready.
KxCategoryHits::KxCategoryHits() : m_counted(new std::atomic<bool>[kNumbers]()), m_logger(kCategoryHitsName) {
  kstr::diag::KxDiagManager::AddInspectable(kCategoryHitsName, this);
}

KxCategoryHits::~KxCategoryHits() { kstr::diag::KxDiagManager::RemoveInspectable(kCategoryHitsName, this); }

KxCategoryHits::Stripe& KxCategoryHits::MyStripe() {
  const unsigned index = KxThreadStripe::Index() % kStripes;
  std::atomic<Stripe*>& slot = m_stripes[index];
  Stripe* stripe = slot.load(std::memory_order_acquire);
  if (stripe) return *stripe;
  auto made = std::make_unique<Stripe>();
  // Threads sharing the slot may race to make it: one stripe wins, and only
  // the winner keeps it.
  if (!slot.compare_exchange_strong(stripe, made.get(), std::memory_order_acq_rel)) return *stripe;
  // Runs after the stripe is visible to other threads; they reach it through the slot, and moving
  // the pointer leaves the stripe's address unchanged.
  m_owned[index] = std::move(made);
  return *m_owned[index];
}

void KxCategoryHits::Count(KX_CATEGORY_NUMBER number) {
  Stripe& stripe = MyStripe();
  stripe.counts[number].fetch_add(1, std::memory_order_relaxed);
  // Tested before it is written, so repeated hits on a number only read this flag, which all
  // stripes share.
  if (!m_counted[number].load(std::memory_order_relaxed)) m_counted[number].store(true, std::memory_order_relaxed);
  stripe.total.fetch_add(1, std::memory_order_relaxed);
}

void KxCategoryHits::Add(const std::vector<cKXCategory>& cats) {
  for (const cKXCategory& c : cats) Count(c.m_category);
}

void KxCategoryHits::Add(KX_CATEGORY_NUMBER number) { Count(number); }

std::uint32_t KxCategoryHits::Get(KX_CATEGORY_NUMBER number) {
  std::uint32_t sum = 0;
  for (const std::atomic<Stripe*>& s : m_stripes) {
    if (const Stripe* stripe = s.load(std::memory_order_acquire))
      sum += stripe->counts[number].load(std::memory_order_relaxed);
  }
  return sum;
}

std::uint32_t KxCategoryHits::GetTotal() {
  std::uint32_t sum = 0;
  for (const std::atomic<Stripe*>& s : m_stripes) {
    if (const Stripe* stripe = s.load(std::memory_order_acquire)) sum += stripe->total.load(std::memory_order_relaxed);
  }
  return sum;
}

void KxCategoryHits::Reset() {
  for (std::size_t i = 0; i < kNumbers; ++i) m_counted[i].store(false, std::memory_order_relaxed);
  for (std::atomic<Stripe*>& s : m_stripes) {
    Stripe* stripe = s.load(std::memory_order_acquire);
    if (!stripe) continue;
    // Stripes are zeroed but kept, since a counting thread may still hold a reference to one.
    for (std::atomic<std::uint32_t>& c : stripe->counts) c.store(0, std::memory_order_relaxed);
    stripe->total.store(0, std::memory_order_relaxed);
  }
}

void KxCategoryHits::GetString(KxWString& out) {
  std::ostringstream text;
  text << "lang=" << KxQRMSvrIniParameters::getKestrionLanguage() << ",total=" << GetTotal();
  // The index is a size_t because kNumbers is one past the largest category number.
  for (std::size_t number = 0; number < kNumbers; ++number) {
    if (m_counted[number].load(std::memory_order_relaxed)) {
      text << ',' << number << '=' << Get(static_cast<KX_CATEGORY_NUMBER>(number));
    }
  }
  out.clear();
  KxIString::UTF8ToWide(text.str(), out);
}

void KxCategoryHits::HandleInspection(kstr::diag::KxInspector& inspector) {
  // The total is summed again inside GetString, so the two reports can differ while lookups are
  // counting.
  inspector.report("totalHits", static_cast<unsigned>(GetTotal()));
  KxWString text;
  GetString(text);
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  inspector.report("categoryHitMap", utf8);
}
