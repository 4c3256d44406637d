/* The process-wide custom address-range map, for the library's C code.
 * Addresses: IPv4 a host-order number, first octet most significant; IPv6
 * two u64, the first and last eight address bytes each as a big-endian
 * number in host order (the address record's u6_addr64). */
#ifndef CUSTOMDBIPMAP_H
#define CUSTOMDBIPMAP_H

#include <stdint.h>

#include "liburldb.h" /* SwapCustomIPMaps, LookupCustomIPv4, LookupCustomIPv6 */

#ifdef __cplusplus
extern "C" {
#endif

/* Ranges go into the pending maps; a count of 0, or start above end, adds
 * nothing. */
void InsertCustomIPv4Range(uint32_t start, uint32_t end, uint16_t count, const uint16_t* categories);
void InsertCustomIPv6Range(const uint64_t start[2], const uint64_t end[2], uint16_t count,
                           const uint16_t* categories);
/* Forgets the pending ranges: a custom-database load starts or failed. */
void ClearCustomIPInsertMaps(void);
/* Destroys the map (tests, library reset). */
void ShutdownCustomIPMaps(void);

#ifdef __cplusplus
}
#endif

#endif
