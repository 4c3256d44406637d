/*
 * Runs a diagnostic call into a local collector or string stream and returns what it gathered by
 * value, for tests to compare.
 */
#include "InspectionProbe.h"

#include <sstream>

#include "KxDiagManager.h"

namespace kxtest {

kstr::diag::KxInspector::Values Inspect(const std::string& name) {
  kstr::diag::KxInspector inspector;
  kstr::diag::KxDiagManager::Inspect(name, inspector);
  return inspector.GetValues();
}

std::string PrintSelfOf(KxPrintSelf& obj, KxPrintSelf::PrintSelfLevel level) {
  std::ostringstream out;
  obj.PrintSelf(out, level);
  return out.str();
}

}  // namespace kxtest
