#ifndef KXDECODEFACTORY_H
#define KXDECODEFACTORY_H

#include <string>

#include "KxDecode.h"

// The decoders that trace registrations name.
class KxDecodeFactory {
 public:
  // "TEXT": the process-wide text decoder, which writes printable bytes,
  // tabs and line ends as they are and every other byte as '.'; its format
  // argument is ignored. Any other name: null. The factory owns the decoder
  // (never delete it); it lives to the end of the process. Thread-safe.
  static KxDecode* getDecode(const std::string& name);
};

#endif
