#ifndef KXUSERPATHCACHE_H
#define KXUSERPATHCACHE_H

#include <memory>
#include <utility>

#include "KxCriticalSection.h"
#include "KxErrorCode.h"
#include "KxLogger.h"
#include "KxSmartProxy.h"
#include "KxTimedCache.h"
#include "KxUserServiceBase.h"
#include "KxWString.h"
#include "KxWStringHasher.h"
#include "Mutex.h"

// Full and login names of users by directory path, from the user service
// ("KxUserService"), each answer kept for a limited time.
//
// Threading: each find and insert holds the timed cache's own lock; the
// user service is called without it, so two callers may both miss on one
// path and both store it (the later store wins). The version-6 writers call
// it under their process-wide lock.
class KxUserPathCache {
 public:
  static constexpr unsigned USER_PATH_CACHE_SIZE = 10000;
  static constexpr unsigned USER_PATH_CACHE_TIMEOUT = 3600;  // seconds

  typedef KxTimedCache<KxWString, std::pair<KxWString, KxWString>, KxWStringHasher, KxCriticalSection>
      NameCache_t;

  // 10000 entries, 3600 seconds.
  KxUserPathCache();
  // `size` entries that count for `time` seconds. Throws kstr::SysException
  // ("pthread_mutex_init") when the mutex cannot be made.
  KxUserPathCache(unsigned int size, unsigned int time);
  virtual ~KxUserPathCache();
  KxUserPathCache(const KxUserPathCache&) = delete;
  KxUserPathCache& operator=(const KxUserPathCache&) = delete;

  // The names of the user at `wUserPath`: 0, or the user service's error
  // code with both outputs empty (failures are not kept). The service's
  // proxy binds on the first miss; exceptions of binding or calling it pass
  // to the caller.
  KxErrorCode GetUserLoginAndFullName(const KxWString& wUserPath, KxWString& wFullName, KxWString& wLoginName);

  // Not taken by the lookup.
  kstr::Mutex& GetCacheLock() { return m_cacheLock; }
  unsigned int GetCacheMaxSize() const { return m_cacheMaxSize; }
  unsigned int GetCacheTimeout() const { return m_cacheTimeout; }

 private:
  std::shared_ptr<NameCache_t> m_nameCache;
  kstr::Mutex m_cacheLock;
  KxSmartProxy<KxUserServiceBase> m_userServiceProxy;
  kstr::diag::KxLogger m_logger;
  unsigned int m_cacheMaxSize;
  unsigned int m_cacheTimeout;
};

#endif
