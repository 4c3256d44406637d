/*
 * Holds an IPv4 or IPv6 address in host order and tests, compares, copies and prints it. ipSize
 * counts 32-bit words and tells how to read ipAddress: 1 uses the first word, 4 uses two 64-bit
 * halves with the more significant one first, and 0 marks a cleared record. Assignment builds this
 * form, and printing turns it back into network order for inet_ntop.
 */
#include "KxCEIPAddress.h"

#include <arpa/inet.h>
#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"

KxCEIPAddress* KxCEIPAddressAssign(KxCEIPAddress* self, uint32_t size, const uint32_t* data, int byteOrder) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxCEIPAddressAssign: Null pointer passed.");
    return NULL;
  }
  /* Checked before the memset, so a refused size leaves the old address untouched. */
  if (size != 0 && size != 1 && size != 4) {
    KX_TRACE_ERROR("KxCEIPAddressAssign: invalid size %d", (int)size);
    return NULL;
  }
  memset(self, 0, sizeof *self);
  if (size == 0) {
    self->ipSize = 1;
    return self;
  }
  if (data == NULL) return self;
  uint32_t w[4];
  for (uint32_t i = 0; i < size; ++i) w[i] = byteOrder == KX_NETWORK_BYTE_ORDER ? ntohl(data[i]) : data[i];
  if (size == 1) {
    self->ipAddress.u6_addr32[0] = w[0];
  } else {
    /* For 2001:db8::1 the words 0x20010DB8, 0, 0, 1 become the halves 0x20010DB800000000 and 1. */
    self->ipAddress.u6_addr64[0] = ((uint64_t)w[0] << 32) | w[1];
    self->ipAddress.u6_addr64[1] = ((uint64_t)w[2] << 32) | w[3];
  }
  self->ipSize = size;
  return self;
}

KxCEIPAddress* KxCEIPAddressInit(KxCEIPAddress* self, uint32_t size, const uint32_t* data, int byteOrder) {
  return KxCEIPAddressAssign(self, size, data, byteOrder);
}

/* Callers must first limit ipSize to 1 or 4, or the loop could leave the address. Uniform patterns
   such as 0 and 0xFF read the same in either byte order. */
static int AllBytes(const KxCEIPAddress* self, uint8_t value) {
  uint32_t n = self->ipSize * 4;
  for (uint32_t i = 0; i < n; ++i)
    if (self->ipAddress.u6_addr8[i] != value) return 0;
  return 1;
}

int KxCEIPAddressIsAny(const KxCEIPAddress* self) {
  if (self == NULL) return 0;
  /* A cleared record with ipSize 0 counts as "any". */
  if (self->ipSize != 1 && self->ipSize != 4) return 1;
  return AllBytes(self, 0);
}

int KxCEIPAddressIsZero(const KxCEIPAddress* self) { return self == NULL ? 1 : KxCEIPAddressIsAny(self); }

int KxCEIPAddressIsNone(const KxCEIPAddress* self) {
  if (self == NULL || (self->ipSize != 1 && self->ipSize != 4)) return 0;
  return AllBytes(self, 0xFF);
}

int KxCEIPAddressIsEqual(const KxCEIPAddress* left, const KxCEIPAddress* right) {
  if (left == right) return 1;
  if (left == NULL || right == NULL || left->ipSize != right->ipSize) return 0;
  uint32_t n = left->ipSize * 4;
  /* Keeps the comparison inside the 16 address bytes whatever ipSize says. */
  if (n > 16) n = 16;
  return memcmp(left->ipAddress.u6_addr8, right->ipAddress.u6_addr8, n) == 0;
}

/* Host-order halves make integer order equal address order. ipSize is ignored, so both records
   should hold IPv6. */
int KxCEIPAddressIPv6Compare(const KxCEIPAddress* left, const KxCEIPAddress* right) {
  for (int i = 0; i < 2; ++i) {
    if (left->ipAddress.u6_addr64[i] < right->ipAddress.u6_addr64[i]) return -1;
    if (left->ipAddress.u6_addr64[i] > right->ipAddress.u6_addr64[i]) return 1;
  }
  return 0;
}

void KxCEIPAddressToString(const KxCEIPAddress* self, char* buffer, uint32_t length, int isUrl) {
  if (self == NULL || buffer == NULL || length == 0) return;
  /* Any size but 4 prints as IPv4, so a cleared record gives 0.0.0.0. */
  if (self->ipSize != 4) {
    uint32_t a = htonl(self->ipAddress.u6_addr32[0]);
    if (inet_ntop(AF_INET, &a, buffer, length) == NULL) buffer[0] = '\0';
    return;
  }
  /* Shifting from 56 down to 0 writes the most significant byte first on any host. */
  uint8_t bytes[16];
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 8; ++i) bytes[h * 8 + i] = (uint8_t)(self->ipAddress.u6_addr64[h] >> (56 - 8 * i));
  if (isUrl != 1) {
    if (inet_ntop(AF_INET6, bytes, buffer, length) == NULL) buffer[0] = '\0';
    return;
  }
  buffer[0] = '\0';
  if (length < 2) return;
  buffer[0] = '[';
  if (inet_ntop(AF_INET6, bytes, buffer + 1, length - 1) == NULL) {
    buffer[0] = '\0';
    return;
  }
  size_t used = strlen(buffer);
  if (used + 2 <= length) {
    buffer[used] = ']';
    buffer[used + 1] = '\0';
  }
}

KxCEIPAddress* KxCEIPAddressDuplicate(const KxCEIPAddress* self) {
  KxCEIPAddress* copy = KxCallocO(1, sizeof *copy);
  if (copy == NULL) return NULL;
  if (self->ipSize == 1) {
    copy->ipSize = 1;
    copy->ipAddress.u6_addr32[0] = self->ipAddress.u6_addr32[0];
  } else {
    *copy = *self;
  }
  return copy;
}
