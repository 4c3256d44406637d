#ifndef RULEDESK_AUTHTHROTTLE_H
#define RULEDESK_AUTHTHROTTLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KxLogger.h"

// Slows the guessing of API passwords without holding a request or its
// connection. Each password check is counted for the client address it
// came from; after `failuresBeforeDelay` of them, the address gets its next
// check only once a delay has passed since its last one, a delay that
// starts at one second and doubles up to `maxDelay`. A request that comes
// before is not checked at all: the caller answers it at once, naming the
// wait. A check that finds the password right is not counted.
//
// The first delay of an episode writes one warning naming the address; an
// episode ends once the address has had no check for `forgetAfter`.
//
// Time is read from kstr::Clock (tests fix it). Thread-safe: one lock
// around the table; the log line is written after it is released. At most
// `maxAddresses` addresses are remembered; beyond them the longest quiet
// one is forgotten.
class AuthThrottle {
 public:
  struct Settings {
    std::uint32_t failuresBeforeDelay = 5;
    std::chrono::milliseconds maxDelay{30000};
    std::chrono::seconds forgetAfter{600};
    std::size_t maxAddresses = 10000;
  };

  explicit AuthThrottle(const Settings& settings) : m_settings(settings) {}
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // Before a password check for `address`: zero when it may run now (it is
  // then counted as a failure until OnRight says otherwise), else the time
  // until it may (nothing counted). Concurrent callers of a delayed address
  // get one check between them.
  std::chrono::milliseconds Admit(const std::string& address);
  // The admitted check of `address` found the password right.
  void OnRight(const std::string& address);

 private:
  struct Checks {
    std::uint32_t count = 0;       // counted checks of the episode
    std::int64_t lastMicros = 0;   // the last one
    std::int64_t nextMicros = 0;   // no check before
  };
  // Makes room for one more address (the lock held).
  void Prune(std::int64_t nowMicros);

  const Settings m_settings;
  kstr::diag::KxLogger m_logger{"RuleDesk.AuthThrottle"};
  std::mutex m_lock;
  std::unordered_map<std::string, Checks> m_byAddress;  // guarded by m_lock
};

#endif
