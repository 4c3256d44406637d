#ifndef KXDALTCONNECTION_H
#define KXDALTCONNECTION_H

#include <cstdint>
#include <string>

#include "Clock.h"

// The integration-protocol connection a request arrives on: the state it is
// in and the time each state took. One worker thread uses a connection at a
// time; nothing here is synchronised.
class KxDALTConnection {
 public:
  static constexpr int kStateCount = 62;

  struct TimeInfo {
    std::int64_t dns_e_start = 0;  // milliseconds
    std::int64_t dns_e_stop = 0;
    std::int64_t longest_state_time = 0;
    std::string longest_state;
  };

  virtual ~KxDALTConnection() {}

  // Closes the open state (adds its time to its totals) and opens `index`;
  // -1 only closes nothing. Neither counts nor changes m_state.
  void updateTimeStat(int index) {
    const std::int64_t now = kstr::Clock::NowMicros() / 1000;
    if (index != -1 && m_lastStateIndex >= 0 && m_lastStateIndex < kStateCount) {
      const std::int64_t elapsed = now - m_lastStateEnterTime;
      m_stateTotalConsTime[m_lastStateIndex] += elapsed;
      if (elapsed > m_stateMaxConsTime[m_lastStateIndex]) m_stateMaxConsTime[m_lastStateIndex] = elapsed;
      if (elapsed > m_timeinfo.longest_state_time) {
        m_timeinfo.longest_state_time = elapsed;
        m_timeinfo.longest_state = m_state;
      }
    }
    m_lastStateIndex = index;
    m_lastStateEnterTime = now;
  }
  // Enters state `index` with `text`: counts it, times the previous one.
  void enterState(int index, const char* text) {
    if (index >= 0 && index < kStateCount) ++m_stateCount[index];
    updateTimeStat(index);
    m_state = text;
  }
  void dns_e_Lookup() {
    m_timeinfo.dns_e_start = kstr::Clock::NowMicros() / 1000;
    enterState(9, "performing dns lookup on embedded URL");
  }
  void dns_e_Complete() {
    m_timeinfo.dns_e_stop = kstr::Clock::NowMicros() / 1000;
    enterState(10, "completed dns lookup on embedded URL");
  }

  std::uint32_t m_stateCount[kStateCount] = {};
  std::string m_state;
  std::int64_t m_stateTotalConsTime[kStateCount] = {};
  std::int64_t m_stateMaxConsTime[kStateCount] = {};
  int m_lastStateIndex = -1;
  std::int64_t m_lastStateEnterTime = 0;
  TimeInfo m_timeinfo;
};

#endif
