#ifndef KXLOCKLEVEL_H
#define KXLOCKLEVEL_H

// The order of the reader/writer locks that request threads take. A thread
// that holds a lock takes only locks of a higher level (and the read lock it
// already holds, again); debug builds abort on any other step, naming both
// locks (KxStripedRWMutex). Nothing is called with one of these held that
// waits for another thread, the network or the disk: what a lookup needs
// from such a call is fetched before the lock, or published after it.
// liburldb's locks (KxReadWriteLock) come after all of these: nothing is
// taken inside them but another liburldb lock.
enum class KxLockLevel : unsigned {
  kTest = 0,                // tests of the locks themselves
  kPolicyCache = 10,        // KxPolicyCache::m_lock
  kCloudAppCache = 20,      // CloudAppCache::m_lock
  kUserMap = 30,            // KxUserMap::m_lock
  kRoleData = 40,           // KxRoleData::m_dataLock
  kPolicySet = 50,          // KxPolicySetData::m_lock
  kPolicyExceptions = 60,   // KxPolicyExceptionManager::m_mutex (both managers)
  kBlockServerConfig = 70,  // KxBlockServerConfig::m_lock
  kCategoryDatabase = 80,   // KxCategoryAgent::m_rwDBSemaphore
  kSupplementalDatabase = 90,  // KxCategoryAgent::m_rwSupplementalDBSemaphore
  kCustomUrlList = 100,     // KxCustomUrlList::m_lock
  kCategoryManager = 110,   // cKXCatManager::m_locker
  kDnsCache = 120,          // KxDnsCache::m_lock
};

#endif
