#include "SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BasicException.h"

namespace kstr {

void FillSystemRandom(void* buffer, std::size_t n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SysException("getrandom", errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

int SeededRand(unsigned seed, unsigned n) {
  // glibc's rand() is random() on the default 128-byte TYPE_3 state.
  char state[128];
  random_data data;
  std::memset(&data, 0, sizeof(data));
  std::memset(state, 0, sizeof(state));
  initstate_r(seed, state, sizeof(state), &data);
  srandom_r(seed, &data);
  std::int32_t value = 0;
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) random_r(&data, &value);
  return value;
}

}  // namespace kstr
