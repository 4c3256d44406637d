#ifndef KXDASSYNCSERVICE_H
#define KXDASSYNCSERVICE_H

#include <atomic>

// The synchronisation-service client's process-wide run gate: Start opens
// it, Stop closes it; while it is closed the client makes no requests.
// Thread-safe.
class KxDASSyncService {
 public:
  static void Start();
  static void Stop();
  static bool IsStarted();

 private:
  static std::atomic<bool> s_bRunning;
};

#endif
