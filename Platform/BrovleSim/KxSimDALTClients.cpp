/*
 * Turns the store's dotted IPv4 texts into integers and hands the whole list to the client cache.
 * A static initialiser registers the fill function as the cache's source, so nothing has to call
 * it by hand.
 */
#include "KxSimDALTClients.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "KxBrovleSimStore.h"
#include "KxDALTClientCache.h"

void KxSimFillDALTClientCache(KxDALTClientCache& cache) {
  const Json::Value section = KxBrovleSimStore::Instance().Section("daltClients");
  std::vector<std::uint32_t> addresses;
  const Json::Value& allowed = section["allowed"];
  if (allowed.isArray()) {
    for (const Json::Value& entry : allowed) {
      in_addr parsed{};
      if (entry.isString() && inet_pton(AF_INET, entry.asCString(), &parsed) == 1) {
        addresses.push_back(ntohl(parsed.s_addr));
      }
    }
  }
  cache.SetAllowedClients(std::move(addresses));
}

namespace {
// The simulator is the service's configuration source while it is loaded.
const bool g_daltClientsInstalled = (KxDALTClientCache::SetSource(&KxSimFillDALTClientCache), true);
}  // namespace
