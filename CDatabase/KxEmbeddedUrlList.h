/* Rules that find a URL carried inside another site's URL (translators,
 * caches, redirectors): regular expressions with the capture group holding
 * the embedded URL, and maps from the outer site's IPv4 address, IPv6
 * address or host name to a rule. Loaded from a database section.
 *
 * A loaded list owns its maps; a copy (for a lookup handle) shares them and
 * owns its own rules (pattern texts, compiled expressions, registers), so a
 * copy must be destroyed before its source. In standalone mode each rule's
 * mutex serialises the use of its registers; otherwise one list per thread. */
#ifndef KXEMBEDDEDURLLIST_H
#define KXEMBEDDEDURLLIST_H

#include "KxCEPrimitives.h"
#include "KxRegEx.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

enum { KX_EMBEDDED_URL_HOSTNAME_BUCKETS = 1009, KX_EMBEDDED_URL_MAX_PATTERN = 4096 };
#define KX_EMBEDDED_URL_NO_RULE 0xFFFFFFFFu

typedef struct KxEmbeddedUrlEntry_ {
  KxCESimpleMutex* m_mutex;
  uint32_t m_regexId;
  char* m_patternStr;
  kx_regex_t* m_patternBuf;
  kx_regmatch_t* m_registers; /* m_matchIndex + 1 */
  uint16_t m_matchIndex;
} KxEmbeddedUrlEntry;

typedef struct KxEmbeddedUrlIPv4MapEntry_ {
  uint32_t m_ip; /* first octet most significant */
  uint32_t m_regexId;
} KxEmbeddedUrlIPv4MapEntry;

typedef struct KxEmbeddedUrlIPv6MapEntry_ {
  KxCEIPAddress m_ip;
  uint32_t m_regexId;
} KxEmbeddedUrlIPv6MapEntry;

typedef struct KxEmbeddedUrlHostnameMapEntry_ {
  char* m_hostname;
  uint32_t m_regexId;
  struct KxEmbeddedUrlHostnameMapEntry_* m_next;
} KxEmbeddedUrlHostnameMapEntry;

typedef struct KxEmbeddedUrlList_ {
  uint32_t m_version;
  uint8_t m_original;
  uint32_t m_numberOfEmbeddedUrls;
  KxEmbeddedUrlEntry* m_embeddedUrls;
  uint32_t m_numberOfIPV4;
  KxEmbeddedUrlIPv4MapEntry* m_ipv4;
  uint32_t m_numberOfIPV6;
  KxEmbeddedUrlIPv6MapEntry* m_ipv6;
  uint32_t m_numberOfHostnames;
  KxEmbeddedUrlHostnameMapEntry** m_hostnames; /* null without host-name groups */
  int8_t m_loaded;
} KxEmbeddedUrlList;

void KxEmbeddedUrlListInit(KxEmbeddedUrlList* list);
/* Loads section 308, else 276, of the handle's database. 65 when neither is
 * there. A failed load leaves what was read; the owner destroys the list. */
KX_ERROR_CODE KxEmbeddedUrlListLoad(KxEmbeddedUrlList* list, KxDatabaseHandle* handle);
/* 0 and the embedded URL's [start, end) in fullUrl, or -1 with -1 offsets. */
int KxEmbeddedUrlListExtract(KxEmbeddedUrlList* list, const char* fullUrl, uint32_t fullurlLen,
                             const char* outerUrlHostname, uint32_t outerUrlHostnameLen,
                             const KxCEIPAddress* outerUrlIp, int32_t* start, int32_t* end);
KX_ERROR_CODE KxEmbeddedUrlListCopy(KxEmbeddedUrlList* destination, const KxEmbeddedUrlList* source);
void KxEmbeddedUrlListDestroy(KxEmbeddedUrlList* list);
void KxEmbeddedUrlListDestroyRegexRegisters(KxEmbeddedUrlList* list);

KX_ERROR_CODE KxEmbeddedUrlListLoadPatterns(KxEmbeddedUrlList* list, KxFilePointer* pointer);
KX_ERROR_CODE KxEmbeddedUrlListLoadIPv4Mappings(KxEmbeddedUrlList* list, KxFilePointer* pointer);
KX_ERROR_CODE KxEmbeddedUrlListLoadIPv6Mappings(KxEmbeddedUrlList* list, KxFilePointer* pointer);
KX_ERROR_CODE KxEmbeddedUrlListLoadHostnameMappings(KxEmbeddedUrlList* list, KxFilePointer* pointer);
KX_ERROR_CODE KxEmbeddedUrlListSkipDescriptions(KxFilePointer* pointer);
/* Addresses in the block at the pointer (ipSize 1: IPv4, 4: IPv6 words);
 * -1 on a read failure. The pointer is left where it was. */
int64_t KxEmbeddedUrlListGetTotalIpMappings(KxFilePointer* pointer, uint32_t ipSize);

uint32_t KxEmbeddedUrlHashHostname(const char* name, uint32_t length);
int KxEmbeddedUrlIPv4MapEntryCompare(const void* left, const void* right);
int KxEmbeddedUrlIPv6MapEntryCompare(const void* left, const void* right);

void KxEmbeddedUrlEntryInit(KxEmbeddedUrlEntry* entry, int createMutex);
KX_ERROR_CODE KxEmbeddedUrlEntryLoad(KxEmbeddedUrlEntry* entry, KxFilePointer* pointer);
KX_ERROR_CODE KxEmbeddedUrlEntryCompile(KxEmbeddedUrlEntry* entry, const char* pattern, uint32_t length,
                                        uint16_t matchIndex);
int KxEmbeddedUrlEntryExtract(KxEmbeddedUrlEntry* entry, const char* fullUrl, uint32_t fullurlLen, int32_t* start,
                              int32_t* end);
KX_ERROR_CODE KxEmbeddedUrlEntryCopy(KxEmbeddedUrlEntry* destination, const KxEmbeddedUrlEntry* source);
void KxEmbeddedUrlEntryRegexDestroy(KxEmbeddedUrlEntry* entry);
void KxEmbeddedUrlEntryDestroy(KxEmbeddedUrlEntry* entry, int original);

#ifdef __cplusplus
}
#endif

#endif
