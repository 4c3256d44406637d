#ifndef RULEDESK_AUTHTHROTTLE_H
#define RULEDESK_AUTHTHROTTLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KxLogger.h"

// Slows the guessing of API passwords. After `failuresBeforeDelay` wrong
// passwords from one client address, each further one is answered only
// after a delay that starts at one second and doubles up to `maxDelay`.
// The first delayed answer of an episode writes one warning naming the
// address; an episode ends once the address has sent no wrong password for
// `forgetAfter`. A right password is never delayed (it is never reported
// here).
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

  // A wrong password from `address`: how long its answer is to wait.
  std::chrono::milliseconds OnFailure(const std::string& address);

 private:
  struct Failures {
    std::uint32_t count = 0;
    std::int64_t lastMicros = 0;
  };
  // Makes room for one more address (the lock held).
  void Prune(std::int64_t nowMicros);

  const Settings m_settings;
  kstr::diag::KxLogger m_logger{"RuleDesk.AuthThrottle"};
  std::mutex m_lock;
  std::unordered_map<std::string, Failures> m_byAddress;  // guarded by m_lock
};

#endif
