/*
 * Keeps one loop pointer per thread, null until SetCurrent stores one.
 */
#include "KxEventLoop.h"

namespace {
thread_local KxEventLoop* t_current = nullptr;
}  // namespace

KxEventLoop* KxEventLoop::Current() { return t_current; }

void KxEventLoop::SetCurrent(KxEventLoop* loop) { t_current = loop; }
