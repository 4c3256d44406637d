/*
 * Builds the one default group on first use and returns it.
 */
#include "KxThreadGroup.h"

KxThreadGroup& KxThreadGroup::GetDefaultThreadGroup() {
  static KxThreadGroup group;
  return group;
}
