#ifndef KXDALTUDPSERVER_H
#define KXDALTUDPSERVER_H

#include <atomic>

#include "KxDirectoryServiceBase.h"
#include "KxSmartProxy.h"

// The integration protocol's UDP server on the configured port (shell:
// the protocol comes with its subsystem). Keeps the directory proxy (not
// owned) for its handlers.
class KxDALTUdpServer {
 public:
  explicit KxDALTUdpServer(KxSmartProxy<KxDirectoryServiceCacheBase>* directory) : m_directory(directory) {}
  void Start() { m_running = true; }
  void Stop() { m_running = false; }
  bool IsRunning() const { return m_running; }

 private:
  KxSmartProxy<KxDirectoryServiceCacheBase>* m_directory;
  std::atomic<bool> m_running{false};
};

#endif
