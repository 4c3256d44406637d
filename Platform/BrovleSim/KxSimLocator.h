#ifndef KXSIMLOCATOR_H
#define KXSIMLOCATOR_H

#include <atomic>

#include "KxBrovleLocator.h"

// The simulated search for a policy server: the store's "locator" section
// { "location": "name:port" }, or the scripted code "KxBrovleLocator.Locate".
// No location: ERR_COMMF_SERVER_NOT_LOCATED. Installed when the simulator
// loads. Thread-safe.
class KxSimLocator : public KxBrovleLocator::Finder {
 public:
  static KxSimLocator& Instance();
  KxErrorCode Locate(KxString& location) override;
  int Calls() const { return m_calls.load(); }
  void Reset() { m_calls = 0; }

 private:
  std::atomic<int> m_calls{0};
};

#endif
