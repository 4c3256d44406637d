#include "KxCategoryHits.h"

#include <sstream>
#include <string>

#include "KxDiagManager.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxQRMSvrIniParameters.h"
#include "Mutex.h"

namespace {
const char kCategoryHitsName[] = "FilteringService.Categories.CategoryHits";
typedef kstr::Lock<KxCriticalSection> Guard;
}  // namespace

KxCategoryHits::KxCategoryHits() : m_logger(kCategoryHitsName) { kstr::diag::KxDiagManager::AddInspectable(kCategoryHitsName, this); }

KxCategoryHits::~KxCategoryHits() { kstr::diag::KxDiagManager::RemoveInspectable(kCategoryHitsName, this); }

void KxCategoryHits::Add(const std::vector<cKXCategory>& cats) {
  Guard g(m_critical);
  for (const cKXCategory& c : cats) {
    ++m_categoryHitMap[c.m_category];
    ++m_totalHits;
  }
}

void KxCategoryHits::Add(KX_CATEGORY_NUMBER number) {
  Guard g(m_critical);
  ++m_categoryHitMap[number];
  ++m_totalHits;
}

std::uint32_t KxCategoryHits::Get(KX_CATEGORY_NUMBER number) {
  Guard g(m_critical);
  auto it = m_categoryHitMap.find(number);
  return it == m_categoryHitMap.end() ? 0 : it->second;
}

std::uint32_t KxCategoryHits::GetTotal() {
  Guard g(m_critical);
  return m_totalHits;
}

void KxCategoryHits::Reset() {
  Guard g(m_critical);
  m_categoryHitMap.clear();
  m_totalHits = 0;
}

void KxCategoryHits::GetString(KxWString& out) {
  Guard g(m_critical);
  std::ostringstream text;
  text << "lang=" << KxQRMSvrIniParameters::getKestrionLanguage() << ",total=" << m_totalHits;
  for (const auto& [number, count] : m_categoryHitMap) text << ',' << number << '=' << count;
  out.clear();
  KxIString::UTF8ToWide(text.str(), out);
}

void KxCategoryHits::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::uint32_t total;
  {
    Guard g(m_critical);
    total = m_totalHits;
  }
  inspector.report("totalHits", static_cast<unsigned>(total));
  KxWString text;
  GetString(text);
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  inspector.report("categoryHitMap", utf8);
}
