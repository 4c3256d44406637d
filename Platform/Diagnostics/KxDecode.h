#ifndef KXDECODE_H
#define KXDECODE_H

#include <iosfwd>

// Turns the bytes of a trace dump into readable output.
class KxDecode {
 public:
  virtual ~KxDecode() = default;
  // Writes `size` bytes of `data` to `out` in `format` (the decoder's own
  // numbering). Returns 0 on success.
  virtual int decode(const char* data, unsigned long size, std::ostream& out, int format) = 0;
};

#endif
