/*
 * Keeps an atomic switch that construction and Refresh fill from a process-wide source. SetSource
 * alone changes no existing cache; its next Refresh does.
 */
#include "KxEnhancedLogCache.h"

namespace {
std::atomic<KxEnhancedLogCache::Source> g_enhancedLogSource{nullptr};
}  // namespace

KxEnhancedLogCache::KxEnhancedLogCache() { Refresh(); }

void KxEnhancedLogCache::SetSource(Source source) { g_enhancedLogSource = source; }

void KxEnhancedLogCache::Refresh() {
  if (Source source = g_enhancedLogSource.load()) SetEnhancedLoggingEnabled(source());
}

void KxEnhancedLogCache::PrintSelf(std::ostream& os) const {
  os << "Enhanced logging: " << (IsEnhancedLoggingEnabled() ? "on" : "off") << "\r\n";
}
