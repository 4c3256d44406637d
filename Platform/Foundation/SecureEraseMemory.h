#ifndef KSTR_SECUREERASEMEMORY_H
#define KSTR_SECUREERASEMEMORY_H

#include <cstddef>

namespace kstr {

// Overwrites `length` bytes at `address` with zeros in a way the compiler may
// not drop even when the memory is freed right after (explicit_bzero).
void SecureEraseMemory(void* address, std::size_t length);

namespace test {
// Called after every SecureEraseMemory, with the erased range still valid,
// so a test can see that a holder of secrets wiped what it held. One
// process-wide observer; null removes it. Returns the previous observer.
using EraseObserver = void (*)(const void* address, std::size_t length);
EraseObserver SetSecureEraseObserver(EraseObserver observer);
}  // namespace test

}  // namespace kstr

#endif
