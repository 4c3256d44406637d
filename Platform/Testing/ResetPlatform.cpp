/*
 * Resets shared state in three stages: the registered hooks, the built-in resets, then the
 * after-reset hooks. The hooks sit in two process-wide lists, each guarded by its own mutex.
 * ResetPlatform copies each list under its lock and calls the copies once the lock is released.
 */
#include "ResetPlatform.h"

#include <mutex>
#include <utility>
#include <vector>

#include "KxDiagManager.h"
#include "KxRegistrationFactory.h"
#include "LogConfig.h"

namespace kxtest {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void()>>> list;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();  // static initialisers of other files register here
  return *hooks;
}

Hooks& GetAfterHooks() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

}  // namespace

void AddResetHook(const std::string& name, std::function<void()> hook) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> g(h.mutex);
  for (auto& entry : h.list) {
    if (entry.first == name) {
      // Replacing in place keeps the first registration's position in the run order.
      entry.second = std::move(hook);
      return;
    }
  }
  h.list.emplace_back(name, std::move(hook));
}

void ResetPlatform() {
  std::vector<std::function<void()>> run;
  {
    Hooks& h = GetHooks();
    std::lock_guard<std::mutex> g(h.mutex);
    for (auto it = h.list.rbegin(); it != h.list.rend(); ++it) run.push_back(it->second);
  }
  // No lock is held here, so a hook may call AddResetHook without deadlock; one added now first
  // runs at the next reset.
  for (auto& hook : run) hook();
  kstr::diag::KxDiagManager::ResetForTesting();
  KxRegistrationFactory::releaseRegistrationManager();
  kstr::diag::LogConfig::Instance().Reset();
  std::vector<std::function<void()>> after;
  {
    Hooks& h = GetAfterHooks();
    std::lock_guard<std::mutex> g(h.mutex);
    for (auto& entry : h.list) after.push_back(entry.second);
  }
  for (auto& hook : after) hook();
}

void AddAfterResetHook(const std::string& name, std::function<void()> hook) {
  Hooks& h = GetAfterHooks();
  std::lock_guard<std::mutex> g(h.mutex);
  // Names are not compared here: registering one name twice runs both hooks.
  h.list.emplace_back(name, std::move(hook));
}

}  // namespace kxtest
