#ifndef KSTR_SECUREERASEMEMORY_H
#define KSTR_SECUREERASEMEMORY_H

#include <cstddef>

namespace kstr {

// Overwrites len bytes at addr with zeros; never optimised away.
void SecureEraseMemory(void* addr, std::size_t len);

}  // namespace kstr

#endif
