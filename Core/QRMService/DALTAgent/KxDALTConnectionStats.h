#ifndef KXDALTCONNECTIONSTATS_H
#define KXDALTCONNECTIONSTATS_H

#include <atomic>

// The integration protocol's connection statistics, process-wide (shell:
// the counters and their log thread come with the protocol server).
class KxDALTConnectionStats {
 public:
  static KxDALTConnectionStats& itself();

  void registerMe() { m_registered = true; }
  void startLogThread() { m_logging = true; }
  void stopLogThread() { m_logging = false; }
  bool IsLogging() const { return m_logging; }

 private:
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_logging{false};
};

#endif
