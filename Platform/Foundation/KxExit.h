#ifndef KSTR_KXEXIT_H
#define KSTR_KXEXIT_H

namespace kstr {

// Ends the process with `status` through the exit hook. The default hook
// flushes the standard streams (the diagnostic sinks write through them or
// flush each record) and calls _Exit, so no static destructor runs while
// pool threads still work. With a test hook installed, Exit returns after
// the hook.
void Exit(int status);

// Installs a hook (null restores the default); returns the previous one.
// Thread-safe.
using ExitHook = void (*)(int status);
ExitHook SetExitHook(ExitHook hook);

}  // namespace kstr

#endif
