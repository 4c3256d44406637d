/*
 * Answers name lookups from a timed cache and asks the user service only on a miss, storing what
 * it returns. Both paths fill the same two outputs, so a caller cannot tell them apart except by
 * the debug log.
 */
#include "KxUserPathCache.h"

using kstr::diag::LV_DEBUG;

KxUserPathCache::KxUserPathCache() : KxUserPathCache(USER_PATH_CACHE_SIZE, USER_PATH_CACHE_TIMEOUT) {}

KxUserPathCache::KxUserPathCache(unsigned int size, unsigned int time)
    : m_nameCache(std::make_shared<NameCache_t>(size, time)),
      m_logger("KxLogAgent.KxUserPathCache"),
      m_cacheMaxSize(size),
      m_cacheTimeout(time) {}

KxUserPathCache::~KxUserPathCache() = default;

KxErrorCode KxUserPathCache::GetUserLoginAndFullName(const KxWString& wUserPath, KxWString& wFullName,
                                                     KxWString& wLoginName) {
  // Full name first, login name second; the Insert below must keep this order or cached answers
  // would come back swapped.
  std::pair<KxWString, KxWString> names;
  if (m_nameCache->Find(wUserPath, names)) {
    wFullName = names.first;
    wLoginName = names.second;
    DIAG_LOG(m_logger, LV_DEBUG,
             "GetUserLoginAndFullName() - Found LoginName and FullName for user: "
                 << wUserPath << " in the cache: " << wLoginName << "/" << wFullName);
    return 0;
  }
  const KxErrorCode result = m_userServiceProxy->GetUserFullAndLoginName(wUserPath, wFullName, wLoginName);
  if (result == 0) {
    // Only successes are stored, so a path that fails is asked of the service again on every call.
    m_nameCache->Insert(wUserPath, std::make_pair(wFullName, wLoginName));
    DIAG_LOG(m_logger, LV_DEBUG,
             "GetUserLoginAndFullName() - Retrieved LoginName and FullName for user: "
                 << wUserPath << " from UserService: " << wLoginName << "/" << wFullName);
    return 0;
  }
  // The failed call may have written to the outputs.
  wFullName.clear();
  wLoginName.clear();
  DIAG_LOG(m_logger, LV_DEBUG,
           "GetUserLoginAndFullName() - Failed to retrieve LoginName and FullName for user: "
               << wUserPath << ", errorcode is: " << result);
  return result;
}
