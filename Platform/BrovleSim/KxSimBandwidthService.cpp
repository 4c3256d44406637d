/*
 * Simulates the bandwidth service: it records the call, lets a scripted code win, and otherwise
 * clears the caller's usage.
 */
#include "KxSimBandwidthService.h"

KxSimBandwidthService& KxSimBandwidthService::Instance() {
  static KxSimBandwidthService* s = new KxSimBandwidthService();
  return *s;
}

KxErrorCode KxSimBandwidthService::GetBandwidthUsage(KxBandwidthUsage_wt& usage) {
  Record("GetBandwidthUsage");
  if (KxErrorCode c = Code("GetBandwidthUsage")) return c;
  usage = KxBandwidthUsage_wt();
  return 0;
}
