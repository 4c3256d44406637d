/*
 * Reads both bounds of a network as numeric addresses, or warns and returns false.
 */
#include "KxNumericNetwork.h"

#include "KxInetRange.h"

bool KxNumericNetwork(const kstr::PolicyBroker::MXE::IPRange& range, KxInetAddress& low, KxInetAddress& high,
                      const kstr::diag::KxLogger& logger, const char* what) {
  // The second bound is not read when the first fails, so `high` may be left unset.
  if (KxInetRange::NumericAddress(range.GetFirst(), low) && KxInetRange::NumericAddress(range.GetLast(), high)) {
    return true;
  }
  DIAG_LOG(logger, kstr::diag::LV_WARN,
           "Network " << range.GetFirst() << " - " << range.GetLast() << " is not numeric: its " << what
                      << " skipped");
  return false;
}
