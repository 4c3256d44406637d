#ifndef KSTR_CLOCK_H
#define KSTR_CLOCK_H

#include <ctime>
#include <cstdint>

namespace kstr {

// The process's wall clock. Code reads "now" only through it so tests can fix
// time (kxtest::FakeClock). Waits use the steady clock, not this one.
class Clock {
 public:
  // A replacement time source; must outlive its installation.
  class Source {
   public:
    virtual ~Source() = default;
    virtual timespec Now() const = 0;
  };

  // Wall-clock time now (real time unless a source is installed). Thread-safe.
  static timespec Now();
  // Whole seconds since the epoch, as time() would give.
  static std::time_t Time();
  // Microseconds since the epoch.
  static std::int64_t NowMicros();

  // Installs a source (nullptr restores the real clock); returns the previous one.
  static const Source* SetSource(const Source* source);
};

}  // namespace kstr

#endif
