/*
 * Keeps one process-wide table from index file path to the set of objects holding it, and each
 * call works on it under one mutex. Release drops a path once its last holder leaves, so no empty
 * set stays behind.
 */
#include "KxIndexFileRegistry.h"

#include <map>
#include <mutex>
#include <set>

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::set<const void*>> users;
};

Registry& Get() {
  // Never destroyed: database objects release their files during static
  // destruction.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void KxIndexFileRegistry::Use(const std::string& path, const void* holder) {
  Registry& r = Get();
  std::lock_guard<std::mutex> g(r.lock);
  r.users[path].insert(holder);
}

void KxIndexFileRegistry::Release(const void* holder) {
  Registry& r = Get();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto it = r.users.begin(); it != r.users.end();) {
    it->second.erase(holder);
    it = it->second.empty() ? r.users.erase(it) : std::next(it);
  }
}

bool KxIndexFileRegistry::UsedByOther(const std::string& path, const void* holder) {
  Registry& r = Get();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.users.find(path);
  if (it == r.users.end()) return false;
  // Held by {A, B} and asked for by A this is 2 > 1, true; held by A alone it is 1 > 1, false.
  return it->second.size() > (it->second.count(holder) ? 1u : 0u);
}
