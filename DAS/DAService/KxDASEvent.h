#ifndef KXDASEVENT_H
#define KXDASEVENT_H

#include <ostream>

#include "KxApplication.h"
#include "KxErrorCode.h"

// Writes application event `id` of the directory agent's component with the
// arguments streamed in order; nothing when the process has no application
// object.
template <class... Args>
void KxDASEvent(KxErrorCode id, const char* file, int line, const Args&... args) {
  if (KxApplication* app = KxApplication::Itself()) {
    KxLogStream stream = app->Log(id, 0x15C8000, file, line, -1);
    if constexpr (sizeof...(Args) > 0) (stream << ... << args);
    stream << std::ends;
  }
}

#define DAS_EVENT(id, ...) KxDASEvent((id), __FILE__, __LINE__, ##__VA_ARGS__)

#endif
