#include "KxManualAuthCache.h"

KxManualAuthCache& KxManualAuthCache::Instance() {
  if (KxManualAuthCache* s = Slot()) return *s;
  static KxManualAuthCache* s_builtIn = new KxManualAuthCache();  // left alive for late users
  return *s_builtIn;
}
