#ifndef KXLOOKUP3_H
#define KXLOOKUP3_H

#include <cstddef>
#include <cstdint>

// hashlittle of Bob Jenkins' lookup3 (public domain): the 32-bit hash of the
// hostname index. The result does not depend on the alignment of `key`.
std::uint32_t hashlittle(const void* key, std::size_t length, std::uint32_t initval);

#endif
