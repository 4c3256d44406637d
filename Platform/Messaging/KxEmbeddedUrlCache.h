#ifndef KXEMBEDDEDURLCACHE_H
#define KXEMBEDDEDURLCACHE_H

#include <cstdint>
#include <set>

#include "KxRWMutex.h"

// The embedded-URL configuration: whether embedded-URL handling is on, and
// which rule ids are switched off. The configuration service (here the
// simulator or a test) sets it; the category agent reads it on every lookup.
// Thread-safe: its own read-write lock.
class KxEmbeddedUrlCache {
 public:
  KxEmbeddedUrlCache() = default;
  KxEmbeddedUrlCache(const KxEmbeddedUrlCache&) = delete;
  KxEmbeddedUrlCache& operator=(const KxEmbeddedUrlCache&) = delete;
  virtual ~KxEmbeddedUrlCache() = default;

  // On by default.
  virtual bool IsEnabled() const;
  virtual bool IsDisabled(std::uint32_t ruleId) const;

  void SetEnabled(bool on);
  void SetDisabledRules(const std::set<std::uint32_t>& ids);

  // Reads the configuration through the source installed with SetSource
  // (the configuration service's stand-in installs one when it loads);
  // without one the cache keeps what it holds.
  typedef void (*Source)(KxEmbeddedUrlCache&);
  void Refresh();
  static void SetSource(Source source);

 private:
  mutable KxRWMutex m_lock;
  bool m_enabled = true;
  std::set<std::uint32_t> m_disabled;
};

#endif
