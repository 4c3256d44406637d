#ifndef MURMURHASH3_H
#define MURMURHASH3_H

#include <cstdint>

// The published MurmurHash3 (public domain, Austin Appleby), three variants.
// Keys are read as little-endian blocks. `out` receives 4 bytes (x86_32) or 16
// bytes (the 128-bit variants). Pure functions; thread-safe.
extern "C" {
void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);
}

#endif
