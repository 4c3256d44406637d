/*
 * Creates the DALT trace and decoder as one process-wide pair and registers them by name, so that
 * other code can fetch the trace through the registration manager.
 */
#include "KxDALTTraceRegistry.h"

#include "KxDALTDecode.h"
#include "KxDALTTrace.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"

namespace {
const char kName[] = "DALT";
constexpr unsigned long kTraceBytes = 0x100000;

struct Pair {
  KxDALTTrace trace{kTraceBytes};
  KxDALTDecode decode;
};
}  // namespace

void KxDALTTraceRegistry::Register() {
  // The static's initialisation runs once even under concurrent calls; later calls register the
  // same two pointers again.
  static Pair* pair = new Pair();  // never deleted: registrations point at it
  KxRegistrationFactory::getRegistrationManager(0)->Register(kName, &pair->trace, &pair->decode);
}

KxTrace* KxDALTTraceRegistry::Find() {
  KxRegistrationManager::Entry entry;
  if (!KxRegistrationFactory::getRegistrationManager(0)->Find(kName, entry)) return nullptr;
  return entry.trace;
}
