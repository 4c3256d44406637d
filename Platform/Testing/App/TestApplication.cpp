/*
 * Creates the application object during static initialisation and registers a hook that puts it
 * back in KxApplication's slot.
 */
#include "TestApplication.h"

#include "ResetPlatform.h"

namespace kxtest {

namespace {
TestApplication g_application;
ResetHook g_resetApplication("KxApplication", [] { KxApplication::Slot() = &g_application; });
}  // namespace

TestApplication& TestApplication::Instance() { return g_application; }

}  // namespace kxtest
