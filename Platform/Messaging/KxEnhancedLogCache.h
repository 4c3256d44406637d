#ifndef KXENHANCEDLOGCACHE_H
#define KXENHANCEDLOGCACHE_H

#include <atomic>
#include <ostream>

// The configuration service's enhanced-logging switch: while it is on, the
// log agent keeps only protocol and enhanced log requests. Filled at
// construction from the configuration source (the simulator installs one),
// or set directly. Thread-safe.
class KxEnhancedLogCache {
 public:
  typedef bool (*Source)();

  KxEnhancedLogCache();
  KxEnhancedLogCache(const KxEnhancedLogCache&) = delete;
  KxEnhancedLogCache& operator=(const KxEnhancedLogCache&) = delete;

  bool IsEnhancedLoggingEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
  // Tests, and the configuration source.
  void SetEnhancedLoggingEnabled(bool on) { m_enabled.store(on, std::memory_order_relaxed); }

  // Reads the switch through the installed source; without one it keeps
  // its value (off).
  void Refresh();
  static void SetSource(Source source);

  // "Enhanced logging: on|off" and a line end.
  void PrintSelf(std::ostream& os) const;

 private:
  std::atomic<bool> m_enabled{false};
};

#endif
