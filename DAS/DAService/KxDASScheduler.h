#ifndef KXDASSCHEDULER_H
#define KXDASSCHEDULER_H

#include <atomic>

class KxDASConfig;
class KxDASIniParams;

// The scheduler, so far only as the configuration holder needs it: it
// attaches itself to the holder and is told after a global reload. Counts
// the notices (tests).
class KxDASScheduler {
 public:
  KxDASScheduler(KxDASConfig& config, KxDASIniParams& params);
  virtual ~KxDASScheduler();
  KxDASScheduler(const KxDASScheduler&) = delete;
  KxDASScheduler& operator=(const KxDASScheduler&) = delete;

  // Makes the idle scheduler plan its next run again.
  void UpdateConfig();
  int UpdateConfigCalls() const { return m_updateConfigCalls.load(); }

  KxDASConfig& m_tDASConfig;

 private:
  KxDASIniParams& m_rParams;
  std::atomic<int> m_updateConfigCalls{0};
};

#endif
