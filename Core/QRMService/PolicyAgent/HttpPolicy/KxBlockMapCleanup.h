#ifndef KXBLOCKMAPCLEANUP_H
#define KXBLOCKMAPCLEANUP_H

#include <atomic>

// The block-map cleanup thread (shell: no block map yet, so no thread).
class KxBlockMapCleanup {
 public:
  void Start() { m_running = true; }
  void Stop() { m_running = false; }
  bool IsRunning() const { return m_running; }

 private:
  std::atomic<bool> m_running{false};
};

#endif
