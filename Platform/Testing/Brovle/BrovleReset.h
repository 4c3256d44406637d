#ifndef KXTEST_BROVLERESET_H
#define KXTEST_BROVLERESET_H

#include "KxCommFrameworkFactory.h"
#include "ResetPlatform.h"

namespace kxtest {

// kxtest::ResetPlatform() also closes and drops the process's default
// framework object (registered by every test that includes a messaging seam).
inline ResetHook g_brovleResetHook("brovle", [] { KxCommFrameworkFactory::ResetDefault(); });

}  // namespace kxtest

#endif
