#include "KxDALTConnectionStats.h"

KxDALTConnectionStats& KxDALTConnectionStats::itself() {
  static KxDALTConnectionStats* s_stats = new KxDALTConnectionStats();  // lives to the end of the process
  return *s_stats;
}
