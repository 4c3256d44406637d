/* The library's address value (struct KxCEIPAddress_ of liburldb.h). */
#ifndef KXCEIPADDRESS_H
#define KXCEIPADDRESS_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { KX_CE_IP_TYPE_IP4 = 0, KX_CE_IP_TYPE_IP6 = 1 } KxCEIPType;
typedef enum { KX_NETWORK_BYTE_ORDER = 0, KX_HOST_BYTE_ORDER = 1 } KxIPAddressByteOrder;

/* size 0: IPv4 0; 1 or 4 with words: IPv4 or IPv6 (each word swapped for
 * network order); 1 or 4 without words: cleared, ipSize 0; other sizes: null. */
KxCEIPAddress* KxCEIPAddressInit(KxCEIPAddress* self, uint32_t size, const uint32_t* data, int byteOrder);
KxCEIPAddress* KxCEIPAddressAssign(KxCEIPAddress* self, uint32_t size, const uint32_t* data, int byteOrder);
int KxCEIPAddressIsZero(const KxCEIPAddress* self);
int KxCEIPAddressIsAny(const KxCEIPAddress* self);
int KxCEIPAddressIsNone(const KxCEIPAddress* self);
int KxCEIPAddressIsEqual(const KxCEIPAddress* left, const KxCEIPAddress* right);
/* A copy from the memory layer (an IPv4 record keeps only its word); null
 * when memory runs out. */
KxCEIPAddress* KxCEIPAddressDuplicate(const KxCEIPAddress* self);
int KxCEIPAddressIPv6Compare(const KxCEIPAddress* left, const KxCEIPAddress* right);
/* Text form in at most `length` bytes; isUrl 1 brackets an IPv6 address. */
void KxCEIPAddressToString(const KxCEIPAddress* self, char* buffer, uint32_t length, int isUrl);

#ifdef __cplusplus
}
#endif

#endif
