#ifndef KXCOMMPARAMETERS_H
#define KXCOMMPARAMETERS_H

#include <cstdint>

#include "KxIniParameters.h"

// Communication settings a framework instance applies and its proxies read:
// method time-out (default 120 s), attempts per exchange (3) and the pause
// after a failed attempt (10 ms). The time-out is kept in milliseconds so
// tests can shorten it below a second; GetMethodTimeout gives whole seconds.
class KxCommParameters {
 public:
  KxCommParameters() = default;
  // The values "kestrion.ini" gives ([CommFramework]).
  explicit KxCommParameters(const KxIniCommValues& ini)
      : m_methodTimeoutMs(int64_t(ini.MethodTimeout) * 1000),
        m_retryTimes(static_cast<int>(ini.RetryTimes)),
        m_retrySleepMs(static_cast<int>(ini.RetrySleepTime)),
        m_port(ini.Port) {}

  int GetMethodTimeout() const { return static_cast<int>(m_methodTimeoutMs / 1000); }
  int64_t GetMethodTimeoutMillis() const { return m_methodTimeoutMs; }
  int GetClientConnectionRetryTimes() const { return m_retryTimes; }
  int GetClientConnectionRetrySleepTime() const { return m_retrySleepMs; }
  uint16_t GetPort() const { return m_port; }

  void SetMethodTimeout(int seconds) { m_methodTimeoutMs = int64_t(seconds) * 1000; }
  void SetMethodTimeoutMillis(int64_t ms) { m_methodTimeoutMs = ms; }
  void SetClientConnectionRetryTimes(int times) { m_retryTimes = times; }
  void SetClientConnectionRetrySleepTime(int ms) { m_retrySleepMs = ms; }
  // The framework's own port (0: chosen by the framework).
  void SetPort(uint16_t port) { m_port = port; }

 private:
  int64_t m_methodTimeoutMs = 120 * 1000;
  int m_retryTimes = 3;
  int m_retrySleepMs = 10;
  uint16_t m_port = 0;
};

#endif
