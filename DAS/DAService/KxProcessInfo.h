#ifndef KXPROCESSINFO_H
#define KXPROCESSINFO_H

#include <cstddef>
#include <ctime>
#include <string>

#include "KxCriticalSection.h"

// The process's own resident memory, processor use and running time, as
// "ps" reports them, refreshed at most once per interval: a refresh runs
// only when more than the interval has passed since the last one (or since
// construction), so earlier calls return the previous figures (0 at first).
// A "ps" that cannot run gives 0 for all three. Thread-safe; a caller that
// arrives during a refresh waits for it.
class KxProcessInfo {
 public:
  explicit KxProcessInfo(int minQueryTimeInterval);
  virtual ~KxProcessInfo();
  KxProcessInfo(const KxProcessInfo&) = delete;
  KxProcessInfo& operator=(const KxProcessInfo&) = delete;

  // Resident set size in kilobytes.
  std::size_t GetProcessMemUsage();
  // Processor use in percent.
  double GetProcessCPUUsage();
  // Running time in seconds.
  std::time_t GetElapsedTime();

  void UpdateQueryData();
  // "[[days-]hours:]minutes:seconds" as ps writes it; a part without digits
  // counts as 0.
  static unsigned long ConvertToSeconds(const std::string& text);

  bool InitCounters() { return true; }
  void GetImageName(char*) {}

 protected:
  // The fixed command line of a refresh.
  virtual std::string GetCommand() const;

 private:
  std::time_t m_lastQueryTime;
  int m_minQueryTimeInterval;
  KxCriticalSection m_lock;
  double m_processCPUUsage = 0;
  std::size_t m_processMemUsage = 0;
  std::time_t m_elapsedTime = 0;
};

// The process's total program size in MiB (from /proc/<pid>/statm): 0, or -1
// when the file cannot be read (memUsage then unchanged).
int GetProcessMemUsage(int& memUsage);

#endif
