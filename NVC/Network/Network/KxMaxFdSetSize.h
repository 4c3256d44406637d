#ifndef KXMAXFDSETSIZE_H
#define KXMAXFDSETSIZE_H

// The highest descriptor count the socket layer accepts: the process's
// open-file limit rounded up to a multiple of 32. Read from the current limit,
// so a process that raises its limit later is served. Thread-safe.
class KxMaxFdSetSize {
 public:
  // The rounded open-file limit.
  static int MaxFD();
  // Bytes of a descriptor bit set of MaxFD() bits.
  static int SetSize() { return MaxFD() / 8; }
  // `limit` rounded up to a multiple of 32 (1000 gives 1024, 1024 stays).
  static int RoundUp(long limit);

  // A descriptor at or above the limit cannot be watched: writes
  // "ERROR(Kestrion): overflowing fd_set ..." to stderr and aborts.
  static void Check(int fd);
};

#endif
