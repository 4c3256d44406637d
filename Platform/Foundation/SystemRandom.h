#ifndef KSTR_SYSTEMRANDOM_H
#define KSTR_SYSTEMRANDOM_H

#include <cstddef>

namespace kstr {

// Fills `n` bytes from the kernel's CSPRNG (getrandom), retrying on EINTR.
// Throws kstr::SysException("getrandom", errno) on failure. Thread-safe.
void FillSystemRandom(void* buffer, std::size_t n);

// Fills `n` bytes from the kernel's CSPRNG through a buffer of the calling
// thread, refilled a batch at a time, so a caller wanting a few bytes per
// request makes one system call per batch, not per request. Every byte is
// handed out once and wiped from the buffer; a child process after fork()
// never reuses its parent's buffered bytes. Throws as FillSystemRandom.
// Thread-safe (each thread has its own buffer).
void ThreadRandom(void* buffer, std::size_t n);

// The n-th value (n >= 1) that rand() returns after srand(seed), computed on
// a private generator state: equal to the C library's sequence, and the
// process-wide generator is never touched. Thread-safe. n = 0 is taken as 1.
int SeededRand(unsigned seed, unsigned n);

}  // namespace kstr

#endif
