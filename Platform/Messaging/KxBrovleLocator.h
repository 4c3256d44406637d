#ifndef KXBROVLELOCATOR_H
#define KXBROVLELOCATOR_H

#include "KxErrorCode.h"
#include "KxString.h"

// The answer of Locate when no policy server was found.
constexpr KxErrorCode ERR_COMMF_SERVER_NOT_LOCATED = 0x209701F7;

// Finds a policy server when the configured one does not answer. The search
// itself is a Finder installed by the messaging back end (the simulator
// installs one); without a finder nothing is found. Thread-safe.
class KxBrovleLocator {
 public:
  class Finder {
   public:
    virtual ~Finder() = default;
    virtual KxErrorCode Locate(KxString& location) = 0;
  };

  // 0 and the server's "name:port" in `location`, or a non-zero code with
  // `location` untouched.
  static KxErrorCode Locate(KxString& location);
  // Installs `finder` (not owned; null removes it) and returns the previous one.
  static Finder* SetFinder(Finder* finder);
};

#endif
