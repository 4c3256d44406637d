/*
 * Copies the embedded-URL switch and the disabled rule ids from the store into a cache, and
 * registers that fill as the cache's source during static initialisation.
 */
#include "KxSimEmbeddedUrl.h"

#include <set>

#include "KxBrovleSimStore.h"
#include "KxEmbeddedUrlCache.h"

void KxSimFillEmbeddedUrlCache(KxEmbeddedUrlCache& cache) {
  const Json::Value section = KxBrovleSimStore::Instance().Section("embeddedUrl");
  const Json::Value& enabled = section["enabled"];
  cache.SetEnabled(enabled.isBool() ? enabled.asBool() : true);
  std::set<std::uint32_t> disabled;
  const Json::Value& ids = section["disabledRules"];
  if (ids.isArray()) {
    for (const Json::Value& id : ids) {
      if (id.isUInt()) disabled.insert(id.asUInt());
    }
  }
  // Called even with an empty set, so a fill without the key still tells the cache that no rule is
  // disabled.
  cache.SetDisabledRules(disabled);
}

namespace {
// The simulator is the service's configuration source while it is loaded.
const bool g_embeddedUrlInstalled = (KxEmbeddedUrlCache::SetSource(&KxSimFillEmbeddedUrlCache), true);
}  // namespace
