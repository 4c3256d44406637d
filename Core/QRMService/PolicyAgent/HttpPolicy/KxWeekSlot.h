#ifndef KXWEEKSLOT_H
#define KXWEEKSLOT_H

#include <cstdint>

#include "KxDate.h"
#include "KxTime.h"
#include "KxTimePeriod.h"

// The policy week: 672 slots of 900 seconds from Sunday 00:00.
namespace KxWeekSlot {

constexpr int kSlots = 672;
constexpr int kSlotSeconds = 900;

// The slot of a time span from the start of the week: whole seconds / 900,
// modulo 672. Spans past the week wrap; a negative span is taken from the
// week's end rather than giving a negative index.
inline int Of(const KxTimePeriod& when) {
  const std::int64_t seconds = when.MicroSeconds() / 1000000;
  const int slot = static_cast<int>((seconds / kSlotSeconds) % kSlots);
  return slot < 0 ? slot + kSlots : slot;
}

// The slot of a local date and time of day (milliseconds do not count).
inline int Of(const KxTime& time, const KxDate& date) {
  return Of(KxTimePeriod(date.GetDayOfWeek(), time.GetHours(), time.GetMinutes(), time.GetSeconds()));
}

}  // namespace KxWeekSlot

#endif
