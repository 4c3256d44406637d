#ifndef KXOPENFILELIMIT_H
#define KXOPENFILELIMIT_H

#include <cstdint>

// The process's open-file limit (RLIMIT_NOFILE). A service that holds a
// descriptor per client raises its soft limit to the hard one at start, so
// that the administrator's hard limit is the one that counts. Thread-safe;
// nothing throws.
class KxOpenFileLimit {
 public:
  // The soft limit now; 0 when there is none (unlimited) or it cannot be read.
  static std::uint64_t Soft();
  // Raises the soft limit to the hard one; returns the soft limit after
  // (unchanged when the system refuses).
  static std::uint64_t RaiseToHard();
};

#endif
