/* lookup3 (Bob Jenkins, 2006, public domain), reading keys byte by byte:
 * the results equal the published functions' for every alignment, and no
 * read goes past the key. */
#include "KxTypes.h"

/* `x` must be a 32-bit unsigned value and `k` from 1 to 31, since a shift by 32 is undefined. `x`
   is evaluated twice. */
#define rot(x, k) (((x) << (k)) | ((x) >> (32 - (k))))

/* Stirs one full block into the state. Each step can be undone, so two different states never
   merge here. The arguments are changed in place and evaluated many times, so pass plain
   variables. */
#define mix(a, b, c)   \
  {                    \
    a -= c;            \
    a ^= rot(c, 4);    \
    c += b;            \
    b -= a;            \
    b ^= rot(a, 6);    \
    a += c;            \
    c -= b;            \
    c ^= rot(b, 8);    \
    b += a;            \
    a -= c;            \
    a ^= rot(c, 16);   \
    c += b;            \
    b -= a;            \
    b ^= rot(a, 19);   \
    a += c;            \
    c -= b;            \
    c ^= rot(b, 4);    \
    b += a;            \
  }

/* Ends a hash after the last block has been added. `c` is written last and is the value the
   single-result functions return; `b` serves as the second result. */
#define final(a, b, c) \
  {                    \
    c ^= b;            \
    c -= rot(b, 14);   \
    a ^= c;            \
    a -= rot(c, 11);   \
    b ^= a;            \
    b -= rot(a, 25);   \
    c ^= b;            \
    c -= rot(b, 16);   \
    a ^= c;            \
    a -= rot(c, 4);    \
    b ^= a;            \
    b -= rot(a, 14);   \
    c ^= b;            \
    c -= rot(b, 24);   \
  }

/* Adds the last one to three words, falling through so that three words reach c, b and a in turn.
   Length 0 skips the final step, which happens only for an empty key. */
static void WordTail(const uint32_t* k, size_t length, uint32_t* a, uint32_t* b, uint32_t* c) {
  switch (length) {
    case 3: *c += k[2]; /* fall through */
    case 2: *b += k[1]; /* fall through */
    case 1:
      *a += k[0];
      final(*a, *b, *c);
      break;
    default: break;
  }
}

/* `length` counts words, and the shift turns it into bytes for the seed. On a little-endian
   machine the result therefore equals that of the byte version over the same memory. */
KX_URLDB_API uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + (((uint32_t)length) << 2) + initval;
  /* The test is > 3 and not >= 3, so a last full block is left for WordTail. Seven words take two
     rounds and leave one; six take one round and leave three. */
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    mix(a, b, c);
    length -= 3;
    k += 3;
  }
  WordTail(k, length, &a, &b, &c);
  return c;
}

/* Both pointers are read as seeds before they receive the results, so set them first. With *pb at
   0, *pc becomes what hashword returns for the same initial value. */
KX_URLDB_API void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + ((uint32_t)(length << 2)) + *pc;
  c += *pb;
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    mix(a, b, c);
    length -= 3;
    k += 3;
  }
  WordTail(k, length, &a, &b, &c);
  *pc = c;
  *pb = b;
}

/* Mixes the little-endian reading of `key`; answers 0 when nothing was left
 * for the final step (length 0). */
static int Little(const uint8_t* k, size_t length, uint32_t* pa, uint32_t* pb, uint32_t* pc) {
  uint32_t a = *pa, b = *pb, c = *pc;
  while (length > 12) {
    /* The casts matter: a byte would be promoted to int, and 0x80 or more shifted by 24 would not
       fit. Bytes 01 02 03 04 add 0x04030201. */
    a += k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24);
    b += k[4] + ((uint32_t)k[5] << 8) + ((uint32_t)k[6] << 16) + ((uint32_t)k[7] << 24);
    c += k[8] + ((uint32_t)k[9] << 8) + ((uint32_t)k[10] << 16) + ((uint32_t)k[11] << 24);
    mix(a, b, c);
    length -= 12;
    k += 12;
  }
  int tail = 1;
  /* Between 0 and 12 bytes are left, and the cases fall through from the highest byte down to
     k[0]. A key of 13 bytes takes one round above and enters at case 1. */
  switch (length) {
    case 12: c += (uint32_t)k[11] << 24; /* fall through */
    case 11: c += (uint32_t)k[10] << 16; /* fall through */
    case 10: c += (uint32_t)k[9] << 8; /* fall through */
    case 9: c += k[8]; /* fall through */
    case 8: b += (uint32_t)k[7] << 24; /* fall through */
    case 7: b += (uint32_t)k[6] << 16; /* fall through */
    case 6: b += (uint32_t)k[5] << 8; /* fall through */
    case 5: b += k[4]; /* fall through */
    case 4: a += (uint32_t)k[3] << 24; /* fall through */
    case 3: a += (uint32_t)k[2] << 16; /* fall through */
    case 2: a += (uint32_t)k[1] << 8; /* fall through */
    case 1: a += k[0]; break;
    case 0: tail = 0; break;
  }
  if (tail) final(a, b, c);
  *pa = a;
  *pb = b;
  *pc = c;
  return tail;
}

/* The answer of Little can be ignored: for an empty key c is still the seed, 0xdeadbeef + initval,
   and that is the result. */
static uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + ((uint32_t)length) + initval;
  Little((const uint8_t*)key, length, &a, &b, &c);
  return c;
}

/* Seeds work as in hashword2: both are read first, and with *pb at 0 *pc gets the value of
   hashlittle. */
KX_URLDB_API void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + ((uint32_t)length) + *pc;
  c += *pb;
  Little((const uint8_t*)key, length, &a, &b, &c);
  *pc = c;
  *pb = b;
}

/* Same course as the little-endian version but with the first byte as the highest, so 01 02 03 04
   adds 0x01020304. The byte order of the machine has no influence. */
KX_URLDB_API uint32_t hashbig(const void* key, size_t length, uint32_t initval) {
  const uint8_t* k = (const uint8_t*)key;
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + ((uint32_t)length) + initval;
  while (length > 12) {
    a += ((uint32_t)k[0] << 24) + ((uint32_t)k[1] << 16) + ((uint32_t)k[2] << 8) + k[3];
    b += ((uint32_t)k[4] << 24) + ((uint32_t)k[5] << 16) + ((uint32_t)k[6] << 8) + k[7];
    c += ((uint32_t)k[8] << 24) + ((uint32_t)k[9] << 16) + ((uint32_t)k[10] << 8) + k[11];
    mix(a, b, c);
    length -= 12;
    k += 12;
  }
  switch (length) {
    case 12: c += k[11]; /* fall through */
    case 11: c += (uint32_t)k[10] << 8; /* fall through */
    case 10: c += (uint32_t)k[9] << 16; /* fall through */
    case 9: c += (uint32_t)k[8] << 24; /* fall through */
    case 8: b += k[7]; /* fall through */
    case 7: b += (uint32_t)k[6] << 8; /* fall through */
    case 6: b += (uint32_t)k[5] << 16; /* fall through */
    case 5: b += (uint32_t)k[4] << 24; /* fall through */
    case 4: a += k[3]; /* fall through */
    case 3: a += (uint32_t)k[2] << 8; /* fall through */
    case 2: a += (uint32_t)k[1] << 16; /* fall through */
    case 1: a += (uint32_t)k[0] << 24; break;
    /* Returns before the final step, so an empty key gives the bare seed. */
    case 0: return c;
  }
  final(a, b, c);
  return c;
}

/* The seed is part of the result, so hashes are comparable only while it stays the same. An empty
   key gives 0x6645E251. */
KX_URLDB_API uint32_t KxStringBobHash(const void* key, size_t length) { return hashlittle(key, length, 0x87982362u); }
