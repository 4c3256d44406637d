#include "SysTime.h"

#include "Clock.h"

namespace kstr {

SysTime SysTime::Now() { return SysTime(Clock::Now()); }

}  // namespace kstr
