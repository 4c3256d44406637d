#ifndef KXCPUINFO_H
#define KXCPUINFO_H

#include <cstdint>
#include <string>

#include "KxCriticalSection.h"
#include "KxTimeAndDate.h"
#include "KxTimePeriod.h"

// The machine's average CPU load over the last sampling interval, from the
// kernel's counters ("/proc/stat"), read at most once per interval.
// Thread-safe.
class KxCPUInfo {
 public:
  // `milliseconds`: the least time between two readings. `statPath` names the
  // counters file (tests give their own).
  explicit KxCPUInfo(unsigned milliseconds, std::string statPath = "/proc/stat");
  virtual ~KxCPUInfo() {}

  // The four times of the "cpu" summary line; all 0 when the file cannot be
  // read.
  void GetSysTimes(std::uint64_t& user, std::uint64_t& system, std::uint64_t& nice, std::uint64_t& idle) const;
  // total = user + system + nice + idle.
  void GetSysTimes(std::uint64_t& total, std::uint64_t& idle) const;
  // Percent busy since the previous reading; -1.0 on the first call (which
  // only starts the clock), the stored value within the interval.
  float GetAvgCpuLoad();

 private:
  KxTimePeriod m_timeBetweenSamples;
  std::string m_statPath;
  std::uint64_t m_lastTotal = 0;
  std::uint64_t m_lastIdle = 0;
  float m_lastCpu = -1.0f;  // no reading yet
  KxTimeAndDate m_lastUpdate;
  KxCriticalSection m_lock;
};

#endif
