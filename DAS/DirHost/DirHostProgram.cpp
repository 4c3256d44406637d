// The directory agent program's own unit: the application object, made by
// static initialisation, and the version functions the status check looks
// up (the library keeps its own answers under the same names).
#include "KxDirHost.h"

KxDirHost* g_app = new KxDirHost;

extern "C" {
const char* _GetVersion() { return "8.5.3"; }
const char* _GetDescription() { return "Kestrion Directory Agent Service"; }
const char* _GetBuild() { return "13"; }
const char* _GetProductName() { return "Kestrion Directory Agent"; }
}
