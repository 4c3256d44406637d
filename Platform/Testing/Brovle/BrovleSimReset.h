#ifndef KXTEST_BROVLESIMRESET_H
#define KXTEST_BROVLESIMRESET_H

#include "KxBrovleSim.h"
#include "ResetPlatform.h"

namespace kxtest {

// Include in tests that use the policy-server simulator (link kxbrovlesim):
// kxtest::ResetPlatform() then reloads its store and forgets its calls,
// callbacks and state.
inline ResetHook g_brovleSimResetHook("brovlesim", [] { KxBrovleSim::Reset(); });

}  // namespace kxtest

#endif
