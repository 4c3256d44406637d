#include "KxCategoryHits.h"

#include <sstream>
#include <string>

#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"

namespace {
const char kCategoryHitsName[] = "FilteringService.Categories.CategoryHits";
}  // namespace

KxCategoryHits::KxCategoryHits()
    : m_counts(new std::atomic<std::uint32_t>[kNumbers]()),
      m_counted(new std::atomic<bool>[kNumbers]()),
      m_logger(kCategoryHitsName) {
  kstr::diag::KxDiagManager::AddInspectable(kCategoryHitsName, this);
}

KxCategoryHits::~KxCategoryHits() { kstr::diag::KxDiagManager::RemoveInspectable(kCategoryHitsName, this); }

void KxCategoryHits::Count(KX_CATEGORY_NUMBER number) {
  m_counts[number].fetch_add(1, std::memory_order_relaxed);
  if (!m_counted[number].load(std::memory_order_relaxed)) m_counted[number].store(true, std::memory_order_relaxed);
  m_totalHits.fetch_add(1, std::memory_order_relaxed);
}

void KxCategoryHits::Add(const std::vector<cKXCategory>& cats) {
  for (const cKXCategory& c : cats) Count(c.m_category);
}

void KxCategoryHits::Add(KX_CATEGORY_NUMBER number) { Count(number); }

std::uint32_t KxCategoryHits::Get(KX_CATEGORY_NUMBER number) {
  return m_counts[number].load(std::memory_order_relaxed);
}

std::uint32_t KxCategoryHits::GetTotal() { return m_totalHits.load(std::memory_order_relaxed); }

void KxCategoryHits::Reset() {
  for (std::size_t i = 0; i < kNumbers; ++i) {
    m_counted[i].store(false, std::memory_order_relaxed);
    m_counts[i].store(0, std::memory_order_relaxed);
  }
  m_totalHits.store(0, std::memory_order_relaxed);
}

void KxCategoryHits::GetString(KxWString& out) {
  std::ostringstream text;
  text << "lang=" << KxQRMSvrIniParameters::getKestrionLanguage() << ",total=" << GetTotal();
  for (std::size_t number = 0; number < kNumbers; ++number) {
    if (m_counted[number].load(std::memory_order_relaxed)) {
      text << ',' << number << '=' << m_counts[number].load(std::memory_order_relaxed);
    }
  }
  out.clear();
  KxIString::UTF8ToWide(text.str(), out);
}

void KxCategoryHits::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("totalHits", static_cast<unsigned>(GetTotal()));
  KxWString text;
  GetString(text);
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  inspector.report("categoryHitMap", utf8);
}
