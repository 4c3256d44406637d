#include "SecureEraseMemory.h"

namespace kstr {

void SecureEraseMemory(void* addr, std::size_t len) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(addr);
  while (len--) *p++ = 0;
}

}  // namespace kstr
