#ifndef KXUIDGENERATOR_H
#define KXUIDGENERATOR_H

#include "KxWString.h"

// Makes unique ids for servers, applications and transactions.
class KxUIDGenerator {
 public:
  // A new random (version 4) UUID in its 36-character lower-case text form,
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (y one of 8, 9, a, b); no blanks.
  // Reads the kernel's random source. Thread-safe. Throws
  // kstr::SysException when no random bytes can be had.
  static KxWString CreateUID();
};

#endif
