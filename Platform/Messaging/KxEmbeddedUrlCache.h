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

 private:
  mutable KxRWMutex m_lock;
  bool m_enabled = true;
  std::set<std::uint32_t> m_disabled;
};

#endif
