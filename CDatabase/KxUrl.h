/* The URL record handed to every lookup, and the normaliser that brings it
 * into the form the database is keyed by. The records point at the caller's
 * strings and own nothing; every routine works in place on the caller's
 * buffers and keeps no state, so threads may use different records freely. */
#ifndef KXURL_H
#define KXURL_H

#include "KxCEIPAddress.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KxDBProtocolType;
enum {
  KXDB_PROTOCOL_UNKNOWN = -1,
  KXDB_PROTOCOL_FTP = 1,
  KXDB_PROTOCOL_HTTP = 2,
  KXDB_PROTOCOL_GOPHER = 4,
  KXDB_PROTOCOL_IRC = 8,
  KXDB_PROTOCOL_NEWS = 16,
  KXDB_PROTOCOL_TELNET = 32,
  KXDB_PROTOCOL_REAL_AUDIO = 64,
  KXDB_PROTOCOL_OTHER = 128,
  KXDB_PROTOCOL_HTTPS = 130
};

enum {
  KX_PORT_FTP = 21,
  KX_PORT_HTTP = 80,
  KX_PORT_GOPHER = 70,
  KX_PORT_IRC = 6667,
  KX_PORT_NNTP = 119,
  KX_PORT_TELNET = 23,
  KX_PORT_RA = 6770,
  KX_PORT_HTTPS = 443,
  KX_PORT_UNKNOWN = 65535
};

/* The older, IPv4-only record. */
typedef struct KxUrl_ KxUrl; /* liburldb.h */

/* A length of 0 with a non-null pointer is measured by KxUrlInitInternal.
 * Strings are NUL-terminated at their length. */
typedef struct KxUrl6_ KxUrl6; /* liburldb.h */

/* Null records are traced and give null. */
KxUrl* KxUrlInit(KxUrl* self, uint32_t ipAddress, KxDBProtocolType protocol);
KxUrl6* KxUrl6Init(KxUrl6* self, uint32_t addressSize, const uint32_t* words, int byteOrder,
                   KxDBProtocolType protocol);
void KxUrl6Copy(KxUrl6* destination, const KxUrl* source);
/* A shallow copy of `source` under another address and protocol. */
void KxUrlInternalCopyFor(KxUrl6* destination, const KxUrl6* source, const KxCEIPAddress* address,
                          KxDBProtocolType protocol);
void KxUrlInitInternal(KxUrl6* self);
void KxUrlDestroyInternal(KxUrl6* self);
void KxUrlDestroy(KxUrl* self);
void KxUrl6Destroy(KxUrl6* self);

/* Decodes %XX, turns '+' into a space and A-Z into a-z in one pass; the
 * rest of the text (beyond `length` too) moves left. Returns the new length. */
uint32_t KxUrlInternalUnescape(char* text, uint32_t length);
void KxUrlInternalLowerCase(char* text, uint32_t length);
/* Cuts a ":port" of 1 to 6 digits or '/'; returns the new length. */
uint32_t KxUrlInternalStripPortNumber(char* host, uint32_t length);
/* Drops empty and "." segments and resolves ".."; returns the new length. */
int32_t KxUrlInternalCleanFilename_2(char* path, int32_t length);
/* Replaces the text after the first '@' (or all of it) by `newHost`; the
 * buffer must have room. Returns the new length. */
uint32_t KxUrlInternalResetHostname(char* host, uint32_t length, const char* newHost);
KxDBProtocolType KxUrlGetProtocolNumber(const char* scheme);
KxDBProtocolType KxUrlDetectUrlProtocol(const char* text);
uint16_t KxUrlGetDefaultPort(KxDBProtocolType protocol);

/* Normalises host, path and full URL in place and gives the host's address
 * (cleared when it is not numeric). Lengths must be measured first. The host
 * buffer needs room for 41 characters and the terminator, the full-URL buffer
 * for the growth of the host. 0, or KX_ERROR_NULL_POINTER. */
KX_ERROR_CODE KxUrlInternalNormalize(KxUrl6* url, KxCEIPAddress* address);

#ifdef __cplusplus
}
#endif

#endif
