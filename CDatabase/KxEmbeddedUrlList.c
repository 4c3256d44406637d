/*
 * Loads the rules that locate a URL inside another site's URL, and applies them. Loading walks one
 * database section in stored order, filling an array of compiled expressions, two sorted address
 * arrays and a hash table of host names, each of which maps to a rule identifier. A lookup turns
 * the outer site's address or host name into an identifier, finds the rule with it and runs its
 * expression over the full URL. Lists are initialised before loading; copies compile their own
 * rules but point into the source's maps.
 */
#include "KxEmbeddedUrlList.h"

#include <stdlib.h>
#include <string.h>

#include "KxCEIPAddress.h"
#include "KxCategorizationEngine.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseHeader.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* The loader tries section 308 first and falls back to 276, which carries no IPv6 block. */
enum { kSectionV6 = 308, kSectionV4 = 276, kCompileOptions = 3 };

/* Shared by all threads, hence the atomic add. Relaxed order is enough because only the uniqueness
   of the number matters, not its order against other memory. */
static uint32_t s_embeddedUrlVersion;

/* With no shared mode set, the process counts as standalone, so loaded rules get a mutex. */
static int Standalone(void) { return g_sharedMode == NULL || g_sharedMode->m_mode == KX_MEM_STANDALONE; }

static int ReadU16(KxFilePointer* p, uint16_t* v) { return KxFilePointerReadUShort(p, v); }
static int ReadU32(KxFilePointer* p, uint32_t* v) { return KxFilePointerReadULong(p, v); }

void KxEmbeddedUrlListInit(KxEmbeddedUrlList* list) {
  if (list == NULL) return;
  /* Clears without releasing, so a list that already holds data must be destroyed first. */
  memset(list, 0, sizeof *list);
  list->m_version = __atomic_add_fetch(&s_embeddedUrlVersion, 1, __ATOMIC_RELAXED);
  list->m_original = 1;
}

/* The loader and the lookup must both use this function. If they hashed differently, stored names
   would sit in chains that are never searched. */
uint32_t KxEmbeddedUrlHashHostname(const char* name, uint32_t length) {
  return KxStringHashEx(name, length, KX_EMBEDDED_URL_HOSTNAME_BUCKETS);
}

/* Compares instead of subtracting, because a difference of unsigned addresses does not fit an int:
   0xC0000000 - 1 would come out negative and break the order that qsort and bsearch rely on. */
int KxEmbeddedUrlIPv4MapEntryCompare(const void* left, const void* right) {
  uint32_t a = ((const KxEmbeddedUrlIPv4MapEntry*)left)->m_ip, b = ((const KxEmbeddedUrlIPv4MapEntry*)right)->m_ip;
  return a < b ? -1 : a > b;
}

int KxEmbeddedUrlIPv6MapEntryCompare(const void* left, const void* right) {
  return KxCEIPAddressIPv6Compare(&((const KxEmbeddedUrlIPv6MapEntry*)left)->m_ip,
                                  &((const KxEmbeddedUrlIPv6MapEntry*)right)->m_ip);
}

/* ---- rules ---- */

void KxEmbeddedUrlEntryInit(KxEmbeddedUrlEntry* entry, int createMutex) {
  if (entry == NULL) return;
  /* Overwrites the pointers without freeing them, so this is for fresh memory or an entry already
     destroyed. Only the value 1 creates a mutex, not any nonzero value. */
  memset(entry, 0, sizeof *entry);
  if (createMutex == 1) entry->m_mutex = KxSimpleMutexInit();
}

/* Drops the compiled expression and registers but keeps the text and identifier. The pointers are
   cleared, so a second call does nothing, and KxEmbeddedUrlEntryExtract then refuses the entry. */
void KxEmbeddedUrlEntryRegexDestroy(KxEmbeddedUrlEntry* entry) {
  if (entry == NULL) return;
  if (entry->m_patternBuf != NULL) kx_re_free_pattern(entry->m_patternBuf);
  if (entry->m_registers != NULL) kx_re_free_registers(entry->m_registers);
  entry->m_patternBuf = NULL;
  entry->m_registers = NULL;
}

void KxEmbeddedUrlEntryDestroy(KxEmbeddedUrlEntry* entry, int original) {
  if (entry == NULL) return;
  KxCESimpleMutex* mutex = entry->m_mutex;
  /* Waits for an extraction that is still using the registers before they are released. */
  if (mutex != NULL) KxSimpleMutexLock(mutex);
  /* With any other value of original the text is taken to belong to someone else, and only the
     pointer is dropped. */
  if (original == 1) KxFreeO(entry->m_patternStr);
  entry->m_patternStr = NULL;
  KxEmbeddedUrlEntryRegexDestroy(entry);
  if (mutex != NULL) {
    KxSimpleMutexUnlock(mutex);
    KxSimpleMutexDestroy(mutex);
  }
  /* The zeroed entry can be destroyed again without effect. The loaders depend on this, since a
     failing KxEmbeddedUrlEntryLoad may already have destroyed the entry that its caller destroys. */
  memset(entry, 0, sizeof *entry);
}

KX_ERROR_CODE KxEmbeddedUrlEntryCompile(KxEmbeddedUrlEntry* entry, const char* pattern, uint32_t length,
                                        uint16_t matchIndex) {
  (void)length;
  if (entry == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntry: Null pointer passed for entry.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Replaces both pointers without freeing old ones, so the entry must not hold a compiled
     expression yet. */
  entry->m_patternBuf = (kx_regex_t*)KxCallocO(1, sizeof(kx_regex_t));
  /* Register 0 holds the whole match and group n sits in register n, so matchIndex 2 needs three
     registers. */
  entry->m_registers = (kx_regmatch_t*)KxCallocO((size_t)matchIndex + 1, sizeof(kx_regmatch_t));
  if (entry->m_patternBuf == NULL || entry->m_registers == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntry: allocation in compilation failed [%s].", pattern);
    /* One of the two allocations may have succeeded, so both are released and cleared to leave the
       entry uncompiled. */
    KxFreeO(entry->m_patternBuf);
    KxFreeO(entry->m_registers);
    entry->m_patternBuf = NULL;
    entry->m_registers = NULL;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  int rc = kx_regcomp(entry->m_patternBuf, pattern, kCompileOptions);
  if (rc != KX_REG_NOERROR) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntry: compilation failed for regex [%s] - %d.", pattern, rc);
    KxFreeO(entry->m_patternBuf);  /* nothing compiled to release */
    KxFreeO(entry->m_registers);
    entry->m_patternBuf = NULL;
    entry->m_registers = NULL;
    /* The caller tells this -1 apart from the allocation error: a bad expression costs one rule,
       while an allocation failure ends the load. */
    return -1;
  }
  return KX_ERROR_SUCCESS;
}

/* Reads one record: 4-byte identifier, 2-byte text length, the text, 2-byte match index. The
   result tells the caller where the pointer stands. After -1 the record was read to its end and
   only its expression or index was unusable, so the next record can follow; read and format errors
   leave the pointer inside the record. */
KX_ERROR_CODE KxEmbeddedUrlEntryLoad(KxEmbeddedUrlEntry* entry, KxFilePointer* pointer) {
  if (entry == NULL || pointer == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryLoad: Null pointer passed for dbPointer and/or entry.");
    return KX_ERROR_NULL_POINTER;
  }
  KxEmbeddedUrlEntryInit(entry, Standalone());
  uint32_t id = 0;
  uint16_t length = 0, matchIndex = 0;
  if (ReadU32(pointer, &id) != 0) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryLoad: Failed to read regex ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (ReadU16(pointer, &length) != 0) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryLoad: Failed to read regex pattern length.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (length > KX_EMBEDDED_URL_MAX_PATTERN) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryLoad: regex len too large id: %u, len: %u.", id, (unsigned)length);
    return KX_ERROR_FILE_FORMAT;
  }
  char* text = (char*)KxMallocO((size_t)length + 1);
  if (text == NULL) return KX_ERROR_FAILED_ALLOCATION;
  /* Attached before the bytes are read, so that the caller's KxEmbeddedUrlEntryDestroy frees the
     text if a read fails halfway. */
  entry->m_patternStr = text;
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t b = 0;
    if (KxFilePointerReadUChar(pointer, &b) != 0) return KX_ERROR_DB_POINTER_READ;
    text[i] = (char)b;
  }
  text[length] = '\0';
  if (ReadU16(pointer, &matchIndex) != 0) return KX_ERROR_DB_POINTER_READ;
  KxTraceDebug("KxEmbeddedUrlEntryLoad: Regex ID: %u. Pattern: <%s>.", id, text);
  KX_ERROR_CODE rc = KxEmbeddedUrlEntryCompile(entry, text, length, matchIndex);
  if (rc != KX_ERROR_SUCCESS) return rc;
  /* An expression with 2 groups has registers 0 to 2, so index 2 passes and index 3 is refused.
     The check needs the compiled expression and therefore comes after compilation. */
  if (matchIndex > entry->m_patternBuf->re_nsub) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryLoad: subexpression index overflow: %s, matchIndex: %d, subexpression: %d", text,
                   (int)matchIndex, (int)entry->m_patternBuf->re_nsub);
    KxEmbeddedUrlEntryDestroy(entry, 1);
    return -1;
  }
  /* Set only for a usable rule; a rejected one keeps zero here. */
  entry->m_matchIndex = matchIndex;
  entry->m_regexId = id;
  return KX_ERROR_SUCCESS;
}

/* Runs the rule over fullUrl and reports the chosen group as [start, end). The length is not used:
   the matcher gets only the pointer, so the text must be null-terminated. Either output pointer
   may be null. */
int KxEmbeddedUrlEntryExtract(KxEmbeddedUrlEntry* entry, const char* fullUrl, uint32_t fullurlLen, int32_t* start,
                              int32_t* end) {
  (void)fullurlLen;
  int32_t s = -1, e = -1;
  int result = -1;
  if (entry == NULL || fullUrl == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryExtract: Null pointer passed for entry and/or fullUrl.");
  } else if (entry->m_patternBuf == NULL || entry->m_registers == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlEntryExtract: Null pointer passed for entry's patternBuf and/or registers.");
  } else {
    if (entry->m_mutex != NULL) KxSimpleMutexLock(entry->m_mutex);
    /* The registers are reused from call to call, so offsets left by an earlier URL are cleared
       first. */
    kx_re_clean_registers(entry->m_registers, entry->m_matchIndex);
    if (kx_regexec(entry->m_patternBuf, fullUrl, (size_t)entry->m_matchIndex + 1, entry->m_registers, 0) == 0) {
      kx_regmatch_t r = entry->m_registers[entry->m_matchIndex];
      /* A group that took no part in the match has offset -1, and one that matched nothing has
         equal offsets, such as 12 and 12. Both count as no embedded URL. */
      if (r.rm_so != -1 && r.rm_eo != -1 && r.rm_so != r.rm_eo) {
        s = r.rm_so;
        e = r.rm_eo;
        result = 0;
      }
    }
    /* The offsets were copied to locals under the lock, because another thread may overwrite the
       registers from here on. */
    if (entry->m_mutex != NULL) KxSimpleMutexUnlock(entry->m_mutex);
  }
  if (start != NULL) *start = s;
  if (end != NULL) *end = e;
  return result;
}

KX_ERROR_CODE KxEmbeddedUrlEntryCopy(KxEmbeddedUrlEntry* destination, const KxEmbeddedUrlEntry* source) {
  if (destination == NULL || source == NULL) return KX_ERROR_NULL_POINTER;
  /* The copy gets a mutex of its own exactly when the source has one; the source's mutex is never
     shared. */
  KxEmbeddedUrlEntryInit(destination, source->m_mutex != NULL);
  destination->m_regexId = source->m_regexId;
  destination->m_matchIndex = source->m_matchIndex;
  if (source->m_patternStr == NULL) return KX_ERROR_SUCCESS; /* a dropped rule stays dropped */
  if ((destination->m_patternStr = KxStrDup(source->m_patternStr)) == NULL) return KX_ERROR_FAILED_ALLOCATION;
  /* A source whose expression was released keeps its text, and the copy is left uncompiled in the
     same way. */
  if (source->m_patternBuf == NULL) return KX_ERROR_SUCCESS;
  /* Compiles again from the text rather than sharing the source's expression, so each entry can
     release its own. On failure the destination may still hold its text and mutex, which the
     caller must destroy. */
  return KxEmbeddedUrlEntryCompile(destination, destination->m_patternStr,
                                   (uint32_t)strlen(destination->m_patternStr), destination->m_matchIndex);
}

/* ---- loading ---- */

KX_ERROR_CODE KxEmbeddedUrlListLoadPatterns(KxEmbeddedUrlList* list, KxFilePointer* pointer) {
  uint32_t n = 0;
  if (ReadU32(pointer, &n) != 0) {
    KX_TRACE_ERROR("KxEmbeddedUrlListLoadPatterns: Failed to read number of entries.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxEmbeddedUrlListLoad: Loading %d Regexes", (int)n);
  if (n == 0) return KX_ERROR_SUCCESS;
  /* The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits,
     pass this check and lead to a huge allocation. */
  if ((uint64_t)n * 8 > KxFilePointerBytesLeft(pointer)) { /* identifier, length and match index at least */
    KX_TRACE_ERROR("KxEmbeddedUrlListLoadPatterns: Failed to read number of entries.");
    return KX_ERROR_DB_POINTER_READ;
  }
  list->m_embeddedUrls = (KxEmbeddedUrlEntry*)KxCallocO(n, sizeof(KxEmbeddedUrlEntry));
  if (list->m_embeddedUrls == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlListLoadPatterns: KxCalloc failed during EmbeddedUrl Entry allocation.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* Set before any rule is loaded. The array starts zeroed, so after a failure
     KxEmbeddedUrlListDestroy can walk all n slots, including those never reached. */
  list->m_numberOfEmbeddedUrls = n;
  for (uint32_t i = 0; i < n; ++i) {
    KX_ERROR_CODE rc = KxEmbeddedUrlEntryLoad(&list->m_embeddedUrls[i], pointer);
    if (rc == KX_ERROR_SUCCESS) continue;
    KX_TRACE_ERROR("KxEmbeddedUrlList: Failed to load embedded URL entry.");
    /* A rule dropped for a bad expression leaves a zeroed slot and the loop goes on. The count is
       not reduced, so the array may contain gaps that later code has to skip. */
    KxEmbeddedUrlEntryDestroy(&list->m_embeddedUrls[i], 1);
    /* A rule cut short leaves the pointer inside it: what follows is lost. */
    if (rc == KX_ERROR_DB_POINTER_READ || rc == KX_ERROR_FILE_FORMAT || rc == KX_ERROR_FAILED_ALLOCATION) return rc;
  }
  return KX_ERROR_SUCCESS;
}

/* Adds up the group sizes without reading the addresses. Groups of 3 and 2 IPv4 addresses are
   stepped over as 12 and 8 bytes and give 5. The position is restored on failure too, so the
   caller can read the same block again. */
int64_t KxEmbeddedUrlListGetTotalIpMappings(KxFilePointer* pointer, uint32_t ipSize) {
  KxFilePointer* saved = KxFilePointerSavePosition(pointer);
  if (saved == NULL) return -1;
  int64_t total = 0;
  uint32_t groups = 0;
  int ok = ReadU32(pointer, &groups) == 0;
  for (uint32_t g = 0; ok && g < groups; ++g) {
    uint32_t id = 0, count = 0;
    ok = ReadU32(pointer, &id) == 0 && ReadU32(pointer, &count) == 0;
    /* Widened before multiplying, since a 32-bit count times 16 bytes can pass 32 bits. */
    uint64_t bytes = (uint64_t)count * 4 * ipSize;
    ok = ok && bytes <= KxFilePointerBytesLeft(pointer) && KxFilePointerIncrement(pointer, (int64_t)bytes) == 0;
    total += count;
  }
  KxFilePointerRestorePosition(pointer, saved);
  return ok ? total : -1;
}

/* Reads one address block; ipSize 1 fills the IPv4 map, 4 the IPv6 map. */
static KX_ERROR_CODE LoadAddresses(KxEmbeddedUrlList* list, KxFilePointer* pointer, uint32_t ipSize,
                                   const char* op) {
  /* Two passes: the first counts and checks that every group fits in the file, the second fills
     one array of exactly that size. Growing the array group by group is thus not needed. */
  int64_t total = KxEmbeddedUrlListGetTotalIpMappings(pointer, ipSize);
  if (total < 0) {
    KX_TRACE_ERROR("%s: KxEmbeddedUrlListGetTotalIpMappings failed.", op);
    return -1;
  }
  KxTraceDebug("%s: Loaded %d %s addresses.", op, (int)total, ipSize == 1 ? "IPv4" : "IPv6");
  size_t entrySize = ipSize == 1 ? sizeof(KxEmbeddedUrlIPv4MapEntry) : sizeof(KxEmbeddedUrlIPv6MapEntry);
  void* entries = NULL;
  if (total > 0 && (entries = KxCallocO((size_t)total, entrySize)) == NULL) return KX_ERROR_FAILED_ALLOCATION;
  /* The list takes the array before it is filled, so a read error below leaves nothing for this
     function to free. */
  if (ipSize == 1) {
    list->m_ipv4 = (KxEmbeddedUrlIPv4MapEntry*)entries;
    list->m_numberOfIPV4 = (uint32_t)total;
  } else {
    list->m_ipv6 = (KxEmbeddedUrlIPv6MapEntry*)entries;
    list->m_numberOfIPV6 = (uint32_t)total;
  }
  uint32_t groups = 0;
  if (ReadU32(pointer, &groups) != 0) {
    KX_TRACE_ERROR("%s: Failed to read number of groups.", op);
    return KX_ERROR_DB_POINTER_READ;
  }
  int64_t k = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t id = 0, count = 0;
    if (ReadU32(pointer, &id) != 0) {
      KX_TRACE_ERROR("%s: Failed to read regex ID.", op);
      return KX_ERROR_DB_POINTER_READ;
    }
    if (ReadU32(pointer, &count) != 0) {
      KX_TRACE_ERROR("%s: Failed to read number of IP addresses.", op);
      return KX_ERROR_DB_POINTER_READ;
    }
    /* The bound on k keeps writes inside the array whatever the counts of the second pass say. */
    for (uint32_t a = 0; a < count && k < total; ++a, ++k) {
      uint32_t w[4] = {0, 0, 0, 0};
      for (uint32_t i = 0; i < ipSize; ++i) {
        if (ReadU32(pointer, &w[i]) != 0) {
          KX_TRACE_ERROR("%s: Failed to read %s.", op, ipSize == 1 ? "IP address" : "IPv6 address");
          return KX_ERROR_DB_POINTER_READ;
        }
      }
      if (ipSize == 1) {
        /* A word read as 0x04030201 becomes 0x01020304, the form in which RuleFor searches. */
        list->m_ipv4[k].m_ip = __builtin_bswap32(w[0]); /* stored last octet first */
        list->m_ipv4[k].m_regexId = id;
      } else {
        /* Must equal the ipSize of the addresses looked up, because the comparison receives the
           whole address structure. */
        list->m_ipv6[k].m_ip.ipSize = 4;
        memcpy(list->m_ipv6[k].m_ip.ipAddress.u6_addr32, w, sizeof w);
        list->m_ipv6[k].m_regexId = id;
      }
    }
  }
  /* bsearch in RuleFor requires this order. With no addresses the array is null and is not passed
     to qsort. If an address appears twice, which of its rules a search returns is not defined. */
  if (total > 1)
    qsort(entries, (size_t)total, entrySize,
          ipSize == 1 ? KxEmbeddedUrlIPv4MapEntryCompare : KxEmbeddedUrlIPv6MapEntryCompare);
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEmbeddedUrlListLoadIPv4Mappings(KxEmbeddedUrlList* list, KxFilePointer* pointer) {
  return LoadAddresses(list, pointer, 1, "KxEmbeddedUrlListLoadIPv4Mappings");
}

KX_ERROR_CODE KxEmbeddedUrlListLoadIPv6Mappings(KxEmbeddedUrlList* list, KxFilePointer* pointer) {
  return LoadAddresses(list, pointer, 4, "KxEmbeddedUrlListLoadIPv6Mappings");
}

/* Steps over records of 8 fixed bytes, a 2-byte length and that many bytes of text; a 5-byte text
   makes a 15-byte record. Nothing is kept, but the pointer has to pass them to reach the host
   names. */
KX_ERROR_CODE KxEmbeddedUrlListSkipDescriptions(KxFilePointer* pointer) {
  uint32_t n = 0;
  if (ReadU32(pointer, &n) != 0) return KX_ERROR_DB_POINTER_READ;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t length = 0;
    if (KxFilePointerIncrement(pointer, 8) != 0) return KX_ERROR_DB_POINTER_INCREMENT;
    if (ReadU16(pointer, &length) != 0) return KX_ERROR_DB_POINTER_READ;
    if (length > KxFilePointerBytesLeft(pointer) || KxFilePointerIncrement(pointer, length) != 0)
      return KX_ERROR_DB_POINTER_INCREMENT;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEmbeddedUrlListLoadHostnameMappings(KxEmbeddedUrlList* list, KxFilePointer* pointer) {
  uint32_t groups = 0;
  if (ReadU32(pointer, &groups) != 0) return KX_ERROR_DB_POINTER_READ;
  /* Leaves the table null, which RuleFor reads as no host names at all. */
  if (groups == 0) return KX_ERROR_SUCCESS;
  list->m_hostnames =
      (KxEmbeddedUrlHostnameMapEntry**)KxCallocO(KX_EMBEDDED_URL_HOSTNAME_BUCKETS, sizeof(KxEmbeddedUrlHostnameMapEntry*));
  if (list->m_hostnames == NULL) return KX_ERROR_FAILED_ALLOCATION;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t id = 0, count = 0;
    if (ReadU32(pointer, &id) != 0 || ReadU32(pointer, &count) != 0) return KX_ERROR_DB_POINTER_READ;
    for (uint32_t a = 0; a < count; ++a) {
      uint32_t length = 0;
      /* The length is checked against what is left in the file before it sizes an allocation, so a
         damaged value cannot ask for gigabytes. */
      if (KxFilePointerReadExtValue(pointer, &length) != 0 || length > KxFilePointerBytesLeft(pointer))
        return KX_ERROR_DB_POINTER_READ;
      KxEmbeddedUrlHostnameMapEntry* e = (KxEmbeddedUrlHostnameMapEntry*)KxCallocO(1, sizeof *e);
      char* name = e != NULL ? (char*)KxMallocO((size_t)length + 1) : NULL;
      if (name == NULL) {
        KxFreeO(e);
        return KX_ERROR_FAILED_ALLOCATION;
      }
      e->m_hostname = name;
      e->m_regexId = id;
      uint32_t bucket = 0;
      int ok = 1;
      for (uint32_t i = 0; i < length && ok; ++i) ok = KxFilePointerReadUChar(pointer, (uint8_t*)&name[i]) == 0;
      name[length] = '\0';
      bucket = KxEmbeddedUrlHashHostname(name, length);
      /* The node is linked before the read result is tested, so that destroying the list also
         frees a name cut short. Linking at the head means that a name stored twice resolves to the
         one loaded last. */
      e->m_next = list->m_hostnames[bucket];
      list->m_hostnames[bucket] = e;
      ++list->m_numberOfHostnames;
      if (!ok) return KX_ERROR_DB_POINTER_READ;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Each stage starts where the previous one left the pointer, so their order is the section's
   layout: patterns, IPv4, descriptions, host names, then IPv6. The first failure skips the rest
   but still reaches the release of the pointer. Call this on a freshly initialised list, since the
   stages overwrite its arrays. */
KX_ERROR_CODE KxEmbeddedUrlListLoad(KxEmbeddedUrlList* list, KxDatabaseHandle* handle) {
  if (list == NULL || handle == NULL) {
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Null pointer passed for embeddedUrlList and/or hdb.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KxFilePointer* p = NULL;
  KX_ERROR_CODE opened =
      KxSectionPointerOpen(handle, "KxEmbeddedUrlListLoad", "dbPointer initialization failed.", &data, &file, &p);
  if (opened != KX_ERROR_SUCCESS) return opened;
  uint32_t offset = 0, length = 0;
  int withIPv6 = 1;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  int found = KxDatabaseGetHeaderEntry(data, file, kSectionV6, &offset, &length);
  /* The header lookup answers 0 for found and 1 for absent; other values are failures. Only
     absence leads to the older section, so a read error is not mistaken for a database without the
     newer one. */
  if (found == 1) {
    KxTraceDebug("KxEmbeddedUrlListLoad:\tEMBEDDED_URL_LIST_IPV6 header not found in database.");
    withIPv6 = 0;
    found = KxDatabaseGetHeaderEntry(data, file, kSectionV4, &offset, &length);
    if (found == 1) {
      KxTraceDebug("KxEmbeddedUrlListLoad:\tEMBEDDED_URL_LIST header not found in database.");
      rc = KX_ERROR_EMBEDDED_URL_HEADER_NOT_FOUND;
    } else if (found != 0) {
      KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to get EMBEDDED_URL_LIST database header.");
      rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
    }
  } else if (found != 0) {
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to get EMBEDDED_URL_LIST_IPV6 database header.");
    rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
  }
  if (rc == KX_ERROR_SUCCESS && KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  }
  if (rc == KX_ERROR_SUCCESS && (rc = KxEmbeddedUrlListLoadPatterns(list, p)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to load embedded URL patterns.");
  if (rc == KX_ERROR_SUCCESS && (rc = KxEmbeddedUrlListLoadIPv4Mappings(list, p)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to load embedded URL IPv4 mappings.");
  if (rc == KX_ERROR_SUCCESS && (rc = KxEmbeddedUrlListSkipDescriptions(p)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to skip descriptions.");
  if (rc == KX_ERROR_SUCCESS && (rc = KxEmbeddedUrlListLoadHostnameMappings(list, p)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to load hostname mappings.");
  if (rc == KX_ERROR_SUCCESS && withIPv6 && (rc = KxEmbeddedUrlListLoadIPv6Mappings(list, p)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxEmbeddedUrlListLoad: Failed to load embedded URL IPv6 mappings.");
  KxFilePointerDestroy(p);
  /* Set only after every stage succeeded; a partly filled list keeps 0 here. */
  if (rc == KX_ERROR_SUCCESS) list->m_loaded = 1;
  return rc;
}

/* ---- lookup ---- */

static uint32_t RuleFor(const KxEmbeddedUrlList* list, const char* host, uint32_t hostLen, const KxCEIPAddress* ip) {
  /* The address is tried before the host name. A size other than 4 is treated as IPv4 and uses
     only the first word, which must have its first octet most significant. An address that is
     unknown, or mapped to no rule, falls through to the host name. */
  if (ip != NULL && ip->ipSize != 4 && list->m_ipv4 != NULL) {
    KxEmbeddedUrlIPv4MapEntry key = {ip->ipAddress.u6_addr32[0], 0};
    const KxEmbeddedUrlIPv4MapEntry* e = (const KxEmbeddedUrlIPv4MapEntry*)bsearch(
        &key, list->m_ipv4, list->m_numberOfIPV4, sizeof key, KxEmbeddedUrlIPv4MapEntryCompare);
    if (e != NULL && e->m_regexId != KX_EMBEDDED_URL_NO_RULE) return e->m_regexId;
  } else if (ip != NULL && ip->ipSize == 4 && list->m_ipv6 != NULL) {
    KxEmbeddedUrlIPv6MapEntry key;
    /* Clears the whole key so that no field or padding is left undefined before the address is
       copied in. */
    memset(&key, 0, sizeof key);
    key.m_ip = *ip;
    const KxEmbeddedUrlIPv6MapEntry* e = (const KxEmbeddedUrlIPv6MapEntry*)bsearch(
        &key, list->m_ipv6, list->m_numberOfIPV6, sizeof key, KxEmbeddedUrlIPv6MapEntryCompare);
    if (e != NULL && e->m_regexId != KX_EMBEDDED_URL_NO_RULE) return e->m_regexId;
  }
  if (host == NULL || list->m_hostnames == NULL) return KX_EMBEDDED_URL_NO_RULE;
  /* A bucket holds every name with the same hash, so length and bytes are both compared. Testing
     the length first keeps a stored name from matching on a prefix. The comparison is exact, so
     letter case counts. */
  for (const KxEmbeddedUrlHostnameMapEntry* e = list->m_hostnames[KxEmbeddedUrlHashHostname(host, hostLen)]; e != NULL;
       e = e->m_next)
    if (strlen(e->m_hostname) == hostLen && memcmp(e->m_hostname, host, hostLen) == 0) return e->m_regexId;
  return KX_EMBEDDED_URL_NO_RULE;
}

int KxEmbeddedUrlListExtract(KxEmbeddedUrlList* list, const char* fullUrl, uint32_t fullurlLen,
                             const char* outerUrlHostname, uint32_t outerUrlHostnameLen,
                             const KxCEIPAddress* outerUrlIp, int32_t* start, int32_t* end) {
  /* Written first so that each early return already leaves both offsets at -1. */
  if (start != NULL) *start = -1;
  if (end != NULL) *end = -1;
  if (list == NULL) return -1;
  uint32_t id = RuleFor(list, outerUrlHostname, outerUrlHostnameLen, outerUrlIp);
  if (id == KX_EMBEDDED_URL_NO_RULE) return -1;
  /* The test for a compiled expression skips slots of dropped rules: they are zeroed and would
     otherwise answer for identifier 0. The first usable rule with the identifier decides, and no
     further rule is tried if it does not match. */
  for (uint32_t i = 0; i < list->m_numberOfEmbeddedUrls; ++i)
    if (list->m_embeddedUrls[i].m_regexId == id && list->m_embeddedUrls[i].m_patternBuf != NULL)
      return KxEmbeddedUrlEntryExtract(&list->m_embeddedUrls[i], fullUrl, fullurlLen, start, end);
  return -1;
}

/* ---- copies and destruction ---- */

KX_ERROR_CODE KxEmbeddedUrlListCopy(KxEmbeddedUrlList* destination, const KxEmbeddedUrlList* source) {
  if (destination == NULL || source == NULL) return KX_ERROR_NULL_POINTER;
  /* Takes over the map pointers, counts and version number of the source. Whatever the destination
     held before is overwritten, not released. */
  memcpy(destination, source, sizeof *destination);
  destination->m_original = 0;
  /* Cleared before anything can fail. If the source's rule pointer stayed here, destroying a
     half-made copy would free the source's rules. */
  destination->m_embeddedUrls = NULL;
  destination->m_numberOfEmbeddedUrls = 0;
  if (source->m_numberOfEmbeddedUrls == 0) return KX_ERROR_SUCCESS;
  KxEmbeddedUrlEntry* rules = (KxEmbeddedUrlEntry*)KxCallocO(source->m_numberOfEmbeddedUrls, sizeof *rules);
  if (rules == NULL) return KX_ERROR_FAILED_ALLOCATION;
  for (uint32_t i = 0; i < source->m_numberOfEmbeddedUrls; ++i) {
    KX_ERROR_CODE rc = KxEmbeddedUrlEntryCopy(&rules[i], &source->m_embeddedUrls[i]);
    if (rc != KX_ERROR_SUCCESS) {
      /* Includes entry i itself, which may have received a mutex or text before it failed. */
      for (uint32_t j = 0; j <= i; ++j) KxEmbeddedUrlEntryDestroy(&rules[j], 1);
      KxFreeO(rules);
      return rc;
    }
  }
  destination->m_embeddedUrls = rules;
  destination->m_numberOfEmbeddedUrls = source->m_numberOfEmbeddedUrls;
  return KX_ERROR_SUCCESS;
}

/* Frees only the registers; texts and compiled expressions stay. Afterwards
   KxEmbeddedUrlEntryExtract finds no registers and answers -1, so the list can no longer extract
   anything. */
void KxEmbeddedUrlListDestroyRegexRegisters(KxEmbeddedUrlList* list) {
  if (list == NULL) return;
  for (uint32_t i = 0; i < list->m_numberOfEmbeddedUrls; ++i) {
    kx_re_free_registers(list->m_embeddedUrls[i].m_registers);
    list->m_embeddedUrls[i].m_registers = NULL;
  }
}

void KxEmbeddedUrlListDestroy(KxEmbeddedUrlList* list) {
  if (list == NULL) return;
  /* A copy duplicated its pattern texts, so it frees them too. */
  for (uint32_t i = 0; i < list->m_numberOfEmbeddedUrls; ++i) KxEmbeddedUrlEntryDestroy(&list->m_embeddedUrls[i], 1);
  KxFreeO(list->m_embeddedUrls);
  /* In a copy the maps belong to the source, so they are left alone and only the pointers are
     cleared below. */
  if (list->m_original) {
    KxFreeO(list->m_ipv4);
    KxFreeO(list->m_ipv6);
    for (uint32_t b = 0; list->m_hostnames != NULL && b < KX_EMBEDDED_URL_HOSTNAME_BUCKETS; ++b) {
      for (KxEmbeddedUrlHostnameMapEntry *e = list->m_hostnames[b], *next; e != NULL; e = next) {
        /* Taken before the node is freed, because the loop step needs it afterwards. */
        next = e->m_next;
        KxFreeO(e->m_hostname);
        KxFreeO(e);
      }
    }
    KxFreeO(list->m_hostnames);
  }
  /* A second destroy then finds nothing to release. It also clears m_original, so the list must be
     initialised again before another load, or the new maps would never be freed. */
  memset(list, 0, sizeof *list);
}
