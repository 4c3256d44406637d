#ifndef KXTEST_RESETPLATFORM_H
#define KXTEST_RESETPLATFORM_H

#include <functional>
#include <string>

namespace kxtest {

// Puts process-wide platform state back to its start: the inspection
// registry, the diagnostic managers, the registration manager and the logging
// configuration (levels, sinks and log file), then whatever the hooks below reset. Call it at the
// start of a test, before making LogCaptures (it drops every sink).
void ResetPlatform();

// Registers a reset for a module's process-wide state; hooks run in reverse
// order of registration (later modules, built on earlier ones, first), then
// the built-in resets. A hook registered twice under one name replaces the
// first. Thread-safe.
void AddResetHook(const std::string& name, std::function<void()> hook);

// Registers a hook from a static initialiser. Put it in the same source file
// as the seam whose state it resets: kxtesting is a static library, and an
// object file nobody references is not linked (with its hook).
class ResetHook {
 public:
  ResetHook(const std::string& name, std::function<void()> hook) { AddResetHook(name, std::move(hook)); }
};

// Runs after the built-in resets, in registration order: for modules that
// register themselves again with the emptied registries.
void AddAfterResetHook(const std::string& name, std::function<void()> hook);
class AfterResetHook {
 public:
  AfterResetHook(const std::string& name, std::function<void()> hook) { AddAfterResetHook(name, std::move(hook)); }
};

}  // namespace kxtest

#endif
