#ifndef KXCATEGORYAGENTEVENTS_H
#define KXCATEGORYAGENTEVENTS_H

// Application events of the category agent (its own sources only).

#include "KxApplication.h"

namespace kxcategory {

constexpr unsigned kEventComponent = 0x01468000;

// Writes event `id` with `args` streamed in, when the application exists.
template <class... Args>
void WriteEvent(KxErrorCode id, const Args&... args) {
  if (!KxApplication::Exists()) return;
  KxLogStream out = KxApplication::Itself()->Log(id, kEventComponent, __FILE__, __LINE__, -1);
  ((out << args), ...);
  out << std::ends;
}

}  // namespace kxcategory

#endif
