#ifndef KSTR_SECRETSEQUAL_H
#define KSTR_SECRETSEQUAL_H

#include <cstddef>

namespace kstr {

// Whether the `size` bytes at `a` and at `b` are the same, in a time that
// depends on `size` alone, never on where they differ: the one comparison
// of secrets (keys, MACs, password hashes, session ids). Thread-safe.
bool SecretsEqual(const void* a, const void* b, std::size_t size);

}  // namespace kstr

#endif
