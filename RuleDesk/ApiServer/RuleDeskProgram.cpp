// The API server program's own unit: the application object, made by static
// initialisation, and the version functions the status check looks up.
#include "RuleDesk.h"

RuleDesk* g_app = new RuleDesk;

extern "C" {
const char* _GetVersion() { return "8.5.3"; }
const char* _GetBuild() { return "13"; }
const char* _GetDescription() { return "API server for custom web-filtering categories"; }
const char* _GetProductName() { return "Rule Desk"; }
}
