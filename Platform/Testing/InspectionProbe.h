#ifndef KXTEST_INSPECTIONPROBE_H
#define KXTEST_INSPECTIONPROBE_H

#include <string>

#include "KxInspector.h"
#include "KxPrintSelf.h"

namespace kxtest {

// What the objects registered under `name` report, in registration order
// (empty when nothing is registered under it).
kstr::diag::KxInspector::Values Inspect(const std::string& name);

// The text `obj.PrintSelf` writes at `level`.
std::string PrintSelfOf(KxPrintSelf& obj, KxPrintSelf::PrintSelfLevel level);

}  // namespace kxtest

#endif
