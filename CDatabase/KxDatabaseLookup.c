/*
 * Finds the categories of a URL by passing it through a chain of sources: permitted sites, the
 * custom database, private addresses, the installed update, the master database, MTU and safe
 * search. The stages share one parameter record, and the categories found so far decide which
 * later stages still run. The public entry works on a private copy of the URL under the handle's
 * mutex and the master read lock, and repeats the chain when a host name first has to be resolved.
 * The kept pass is then reduced to its highest-priority categories. The two older entry points
 * convert their arguments and end in the same function.
 */
#include "KxDatabaseLookup.h"

#include <string.h>
#include <sys/time.h>

#include "KxCEIPAddress.h"
#include "KxCEStatistics.h"
#include "KxCESharedMemory.h"
#include "KxCategorizationEngine.h"
#include "KxCategoryArray.h"
#include "KxCategoryList.h"
#include "KxCustomDb.h"
#include "KxDatabaseHandle.h"
#include "KxMTU.h"
#include "KxMemory.h"
#include "KxRTU.h"
#include "KxSafeSearch.h"
#include "KxTrace.h"
#include "KxUrlMask.h"
#include "KxUtilities.h"

#define KX_PERMITTED_CATEGORY 146
#define KX_SAFE_SEARCH_CATEGORY 165
#define KX_CONTENT_SCAN_CATEGORY 199
/* Numbers from here up are searched in the current custom database's own list, lower ones in the
   master list. */
#define KX_CUSTOM_CATEGORY_FIRST 1899
#define KX_MAX_SAFE_SEARCH_IDS 64
/* Capacities below this use stack arrays when ordering categories; a capacity of exactly 300
   already goes to the heap. */
#define KX_PRIORITIZE_FIXED 300

/* ---- working copies ---- */

static char* Storage(char* fixed, size_t fixedSize, char** heap, size_t need) {
  /* `need` already counts the terminator, so an exact fit stays in the fixed buffer. Otherwise the
     block is recorded in *heap, which is how KxUrlWorkCopyFree finds it later. */
  if (need <= fixedSize) return fixed;
  *heap = (char*)KxMallocHeapO(need);
  return *heap;
}

/* Copies `length` bytes of *text into storage of `need` bytes and points
 * *text at the copy; 0 when the storage cannot be had. */
static int CopyInto(char** text, uint32_t length, char* fixed, size_t fixedSize, char** heap, size_t need,
                    const char* what, const char* field) {
  /* An absent text stays null and counts as success; this matters for the path, which the entry
     point does not require. */
  if (*text == NULL) return 1;
  char* copy = Storage(fixed, fixedSize, heap, need);
  if (copy == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for %s%s", what, field);
    return 0;
  }
  /* Exactly `length` bytes are taken and the terminator is added here, so the source need not end
     at that point. A length of 0 gives an empty string. */
  memcpy(copy, *text, length);
  copy[length] = '\0';
  *text = copy;
  return 1;
}

/* Redirects the three text pointers of `url` into `w`, so `w` must stay in place and unfreed as
   long as `url` is used. After a failure some pointers may already be redirected, and `url` must
   not be read through them. */
KX_ERROR_CODE KxUrlWorkCopyMake(KxUrlWorkCopy* w, KxUrl6* url, const char* what) {
  /* Cleared before the first copy, so that a failure halfway leaves null, not garbage, in the
     fields that were not reached when KxUrlWorkCopyFree runs. */
  w->m_heapHost = w->m_heapPath = w->m_heapFull = NULL;
  /* A numeric host may grow to its canonical text (up to 41 characters);
   * the full URL is rebuilt as scheme, host, '/' and path. */
  const size_t host = url->hostnameLen > 41 ? url->hostnameLen : 41;
  /* For example, a 30-byte URL with a 12-byte host and a 10-byte path gets 30 + 41 + 10 + 3 = 84
     bytes, because the host is counted at its possible grown size. */
  const size_t full = (size_t)url->fullurlLen + host + (size_t)url->filenameLen + 3;
  if (!CopyInto(&url->pHostname, url->hostnameLen, w->m_host, sizeof w->m_host, &w->m_heapHost, host + 1, what,
                "hostname") ||
      !CopyInto(&url->pFilename, url->filenameLen, w->m_path, sizeof w->m_path, &w->m_heapPath,
                (size_t)url->filenameLen + 1, what, "filename") ||
      !CopyInto(&url->pFullUrl, url->fullurlLen, w->m_full, sizeof w->m_full, &w->m_heapFull, full, what, "full url")) {
    KxUrlWorkCopyFree(w);
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

/* After a failed KxUrlWorkCopyMake this runs twice, once there and once on the entry point's way
   out. Setting the pointers to null keeps the second run from freeing the same blocks again. */
void KxUrlWorkCopyFree(KxUrlWorkCopy* w) {
  KxFreeHeapO(w->m_heapHost);
  KxFreeHeapO(w->m_heapPath);
  KxFreeHeapO(w->m_heapFull);
  w->m_heapHost = w->m_heapPath = w->m_heapFull = NULL;
}

/* ---- statistics ---- */

/* Timers of the chain send through the lookup's names (held until the pass
 * is kept) and count the resolution time a pass was given as spent inside
 * them, as when the name was resolved in place. */
typedef struct Timer {
  struct timeval m_start;
  /* Decided once at the start. When it is 0, m_start is never filled in, so the elapsed time must
     not be asked for. */
  int m_on;
  KxLookupNames* m_names;
  /* The names' running total at the start; only what is added to it afterwards belongs to this
     timer. */
  double m_charged;
} Timer;

static void TimerStart(Timer* t, const KxDatabaseDataParams* p, uint32_t mask) {
  t->m_on = (p->m_urlStatsEnabled & mask) != 0;
  t->m_names = p->m_names;
  t->m_charged = t->m_names != NULL ? t->m_names->m_charged : 0;
  if (t->m_on) KxGetTimeOfDay(&t->m_start);
}

static double TimerElapsed(const Timer* t) {
  struct timeval end;
  KxGetTimeOfDay(&end);
  /* With 5 ms charged at the start, 12 ms now and 3 ms on the clock, the result is 3 + 7 = 10 ms.
     A timer without names reports the clock alone. */
  const double charged = t->m_names != NULL ? t->m_names->m_charged - t->m_charged : 0;
  return KxGetTimeDiffMls(&t->m_start, &end) + charged;
}

static void TimerTick(const Timer* t, KxDatabase* db, KxDatabaseHandle* h, uint32_t mask, uint32_t id) {
  if (t->m_on) KxLookupNamesTick(t->m_names, db, h, mask, id, TimerElapsed(t));
}

/* ---- helpers ---- */

uint16_t KxDatabaseCheckIPAddress(const KxCEIPAddress* a) {
  /* Returns 0 for an address with no special meaning, which includes a null pointer and, for
     instance, 127.0.0.1. An all-zero address gives the network error category, a private one the
     private category. */
  if (a == NULL) return 0;
  if (a->ipSize == 1) {
    uint32_t v = a->ipAddress.u6_addr32[0];
    if (v == 0) return KX_NETWORK_ERROR_CATEGORY_NUMBER;
    if ((v >> 24) == 10 || (v >> 20) == 0xAC1u || (v >> 16) == 0xC0A8u) return KX_PRIVATE_IP_CATEGORY_NUMBER;
    return 0;
  }
  /* All other sizes are treated as IPv6. The test after this one keeps the top seven bits, so
     first bytes 0xFC and 0xFD both come to 0x7E and match fc00::/7. */
  if (KxCEIPAddressIsZero(a)) return KX_NETWORK_ERROR_CATEGORY_NUMBER;
  /* The high half is kept in host order: its top byte is the first. */
  if ((a->ipAddress.u6_addr64[0] >> 57) == (0xFCu >> 1)) return KX_PRIVATE_IP_CATEGORY_NUMBER;
  return 0;
}

/* Returns 1 when a category was added, 0 when the address is ordinary or the list already holds
   something, and -1 when the category could not be stored. The chain ends on both 1 and -1. */
int KxDatabaseLookupPrivateIP(const KxCEIPAddress* address, KxCategoryEx* categories, uint32_t* count,
                              uint32_t capacity) {
  uint16_t category = KxDatabaseCheckIPAddress(address);
  if (category == 0 || *count != 0) return 0;
  if (KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_CUSTOM_CATEGORIZATION, categories, capacity, count) < 0) {
    KX_TRACE_ERROR("KxDatabaseLookupPrivateIP: Failed to add category to array.");
    return -1;
  }
  return 1;
}

/* Positions hold their own numbers; the scan is for lists that do not. */
static const KxCategoryEntry* ListEntry(const KxCategoryList* list, uint16_t category) {
  /* The direct hit needs the entry at that position to carry the same number. m_size itself is a
     valid position and 0 is not used, so the array holds m_size + 1 slots. */
  if (list->m_entries != NULL && category >= 1 && category <= list->m_size &&
      list->m_entries[category].m_category == category)
    return &list->m_entries[category];
  return KxCategoryListFindCatEntry(list, category);
}

/* Null means the number is unknown to the list responsible for it. That includes a custom number
   when no custom database is installed, and the ordering step drops such a category if several
   were found. */
static const KxCategoryEntry* EntryFor(KxDatabase* db, uint16_t category) {
  if (db == NULL || db->m_shared == NULL) return NULL;
  if (category >= KX_CUSTOM_CATEGORY_FIRST) {
    KxCustomDb* cdb = db->m_shared->m_currentCDB;
    return cdb != NULL ? KxCategoryListFindCatEntry(&cdb->m_categories, category) : NULL;
  }
  if (category == 0 || category > db->m_shared->m_categories.m_size) return NULL;
  return ListEntry(&db->m_shared->m_categories, category);
}

/* A public category is one the master list marks with priority 65535 and not internal. The chain
   uses this answer to skip further sources, so for a database with another magic, where it is
   always 0, the later stages get their turn. */
uint8_t KxDatabaseFindPublicCategories(KxDatabase* db, const KxCategoryEx* categories, uint32_t count) {
  if (db == NULL || db->m_shared == NULL || db->m_shared->m_data.m_magic != KXDB_MAGIC_NUMBER_V7) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const KxCategoryEntry* e = ListEntry(&db->m_shared->m_categories, categories[i].category);
    if (e != NULL && e->m_priority == 65535 && !e->m_internal) return 1;
  }
  return 0;
}

/* The answer depends on the list as it stands now, so it can change between two calls in the same
   pass. ALWAYS wins over AUTO; AUTO asks for expressions only while nothing useful was found,
   judged by the first category alone. */
uint8_t KxDatabaseRegExLookupRequired(const KxDatabaseDataParams* p) {
  if (p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_REGEX_ALWAYS) return 1;
  if (!(p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_AUTO_REGEX)) return 0;
  uint32_t n = *p->m_numberOfCategories;
  if (n == 0) return 1;
  uint16_t first = p->m_categories[0].category;
  return first == KX_NETWORK_ERROR_CATEGORY_NUMBER || first == KX_UNCATEGORIZED_CATEGORY_NUMBER;
}

/* Takes priority and disposition from the master list, so it fails when that list has no entry for
   the category. `fn` only names the caller in the trace. */
static KX_ERROR_CODE AddUncategorized(KxDatabase* db, KxCategoryEx* categories, uint32_t capacity, uint32_t* count,
                                      const char* fn) {
  const KxCategoryEntry* e =
      db != NULL && db->m_shared != NULL
          ? ListEntry(&db->m_shared->m_categories, KX_UNCATEGORIZED_CATEGORY_NUMBER)
          : NULL;
  if (e == NULL) {
    KX_TRACE_ERROR("%s: KxCategoryListFindCatEntry returned NULL pointer", fn);
    return KX_ERROR_NULL_POINTER;
  }
  if (KxDatabaseAddCategoryToArray(KX_UNCATEGORIZED_CATEGORY_NUMBER, e->m_priority, e->m_initialDisposition,
                                   KX_REASON_SITE_INDEX, categories, capacity, count) < 0) {
    KX_TRACE_ERROR("%s: KxDatabaseAddCategoryToArray failed.", fn);
    return KX_ERROR_CATEGORY_LIST_ADD;
  }
  return KX_ERROR_SUCCESS;
}

/* Reduces several found categories to the visible ones sharing the highest priority, ordered by
   falling hierarchy. With priorities 100, 300, 300 and hierarchies 5, 2, 7 the third comes first,
   then the second, and the first is dropped. Works in place and may leave the list empty. */
KX_ERROR_CODE KxDatabasePrioritizeReturnedCategories(KxDatabase* db, KxCategoryEx* a, uint32_t capacity,
                                                     uint32_t* count) {
  if (*count == 0) return AddUncategorized(db, a, capacity, count, "KxDatabasePrioritizeReturnedCategories");
  /* A single category is kept even if unknown or internal. A custom one keeps the priority and
     disposition its lookup gave it; others get the master list's values where an entry exists. */
  if (*count == 1) {
    const KxCategoryEntry* e = a[0].category < KX_CUSTOM_CATEGORY_FIRST ? EntryFor(db, a[0].category) : NULL;
    if (e != NULL) {
      a[0].priority = e->m_priority;
      a[0].initialDisposition = e->m_initialDisposition;
    }
    return KX_ERROR_SUCCESS;
  }
  const KxCategoryEntry* fixedEntries[KX_PRIORITIZE_FIXED];
  KxCategoryEx fixedKept[KX_PRIORITIZE_FIXED];
  const KxCategoryEntry** entries = fixedEntries;
  KxCategoryEx* kept = fixedKept;
  const KxCategoryEntry** keptEntries = NULL;
  const KxCategoryEntry* fixedKeptEntries[KX_PRIORITIZE_FIXED];
  keptEntries = fixedKeptEntries;
  uint32_t n = *count < capacity ? *count : capacity;
  if (capacity >= KX_PRIORITIZE_FIXED) {
    entries = (const KxCategoryEntry**)KxMallocHeapO(capacity * sizeof *entries);
    if (entries == NULL) {
      KX_TRACE_ERROR("KxDatabasePrioritizeReturnedCategories: KxMallocHeap failed during catEntries allocation.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    kept = (KxCategoryEx*)KxMallocHeapO(capacity * sizeof *kept);
    keptEntries = (const KxCategoryEntry**)KxMallocHeapO(capacity * sizeof *keptEntries);
    if (kept == NULL || keptEntries == NULL) {
      KX_TRACE_ERROR("KxDatabasePrioritizeReturnedCategories: KxMallocHeap failed during tempArray allocation.");
      KxFreeHeapO(entries);
      KxFreeHeapO(kept);
      KxFreeHeapO((void*)keptEntries);
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  /* Starts below every real priority, so that a category of priority 0 can still be the highest. */
  int top = -1;
  for (uint32_t i = 0; i < n; ++i) {
    entries[i] = EntryFor(db, a[i].category);
    /* Internal entries do not raise the maximum; otherwise one with a high priority would push out
       every visible category. */
    if (entries[i] != NULL && !entries[i]->m_internal && (int)entries[i]->m_priority > top)
      top = entries[i]->m_priority;
  }
  const uint8_t internal = KxCategorizationEngineIsInternalIntegration();
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const KxCategoryEntry* e = entries[i];
    if (e == NULL) continue;
    /* Internal entries are kept whatever their priority, but only for an internal integration;
       visible ones must have the highest priority. */
    if (e->m_internal ? !internal : (int)e->m_priority != top) continue;
    /* Before the first kept entry of strictly lower hierarchy: equal ones
     * keep their order of finding. */
    uint32_t at = k;
    /* Hierarchies 5, 7, 5 arrive as a, b, c: b goes in front of a, while c finds nothing strictly
       lower and goes to the end, which gives b, a, c. */
    for (uint32_t j = 0; j < k; ++j)
      if (keptEntries[j]->m_hierarchy < e->m_hierarchy) {
        at = j;
        break;
      }
    memmove(&kept[at + 1], &kept[at], (k - at) * sizeof *kept);
    /* Both arrays must shift together, since the search above reads the hierarchy of kept[j]
       through keptEntries[j]. */
    memmove(&keptEntries[at + 1], &keptEntries[at], (k - at) * sizeof *keptEntries);
    memset(&kept[at], 0, sizeof kept[at]);
    kept[at].category = a[i].category;
    kept[at].priority = e->m_priority;
    kept[at].initialDisposition = e->m_initialDisposition;
    kept[at].reason = a[i].reason;
    keptEntries[at] = e;
    ++k;
  }
  /* k is 0 when all categories were unknown or internal ones not wanted here. The count then
     becomes 0 and the entry point puts in the uncategorized category. */
  memcpy(a, kept, k * sizeof *a);
  *count = k;
  /* The three arrays come from the heap together or not at all, so testing one of them is enough. */
  if (entries != fixedEntries) {
    KxFreeHeapO(entries);
    KxFreeHeapO(kept);
    KxFreeHeapO((void*)keptEntries);
  }
  return KX_ERROR_SUCCESS;
}

/* ---- the chain ---- */

static const char* DnsMode(uint32_t options) {
  return (options & KX_LKUP_CTRL_ENABLE_DNS_ALWAYS) ? "ALWAYS" : (options & KX_LKUP_CTRL_ENABLE_AUTO_DNS) ? "AUTO" : "OFF";
}

/* Stage results of the chain. */
enum { kGoOn, kToRegex, kToSafeSearch };

/* Runs only if an earlier stage found the safe search category. The ids are appended after those
   already in the caller's array, and `target` decides whether they are marked as belonging to the
   main or the embedded URL. */
static KX_ERROR_CODE SafeSearch(KxDatabase* db, KxDatabaseDataParams* p, int32_t target) {
  if (!(p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_SAFESEARCH) ||
      !KxDatabaseCategoryInList(p->m_categories, *p->m_numberOfCategories, KX_SAFE_SEARCH_CATEGORY))
    return KX_ERROR_SUCCESS;
  KxTraceDebug("KxDatabaseLookupNoLock: Safe Search lookup.");
  uint16_t ids[KX_MAX_SAFE_SEARCH_IDS];
  uint32_t found = 0;
  const KxUrl6* url = p->m_url;
  int32_t rc = KxSafeSearchHostnameMatch(&db->m_shared->m_safeSearch, url->pHostname, url->hostnameLen, ids,
                                         KX_MAX_SAFE_SEARCH_IDS, &found);
  /* The address is tried only when the host name matched nothing, and an all-zero address means
     there is none. */
  if (rc == 0 && !KxCEIPAddressIsZero(&url->ipAddress))
    rc = KxSafeSearchIPaddressMatch(&db->m_shared->m_safeSearch, &url->ipAddress, ids, KX_MAX_SAFE_SEARCH_IDS,
                                    &found);
  if (rc < 0) return KX_ERROR_NOT_ENOUGH_SPACE;
  if (rc == 0 || found == 0) return KX_ERROR_SUCCESS;
  uint32_t have = *p->m_numberOfSafeSearchItems;
  /* Checked for the whole group before the first id is written, so a lack of room leaves the array
     and its count unchanged. */
  if (have + found > p->m_maxSafeSearchItems) {
    KX_TRACE_ERROR("KxDatabaseLookupNoLock: Not enough space to return safe search ids, max = %d, found %d",
                   (int)p->m_maxSafeSearchItems, (int)(have + found));
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  for (uint32_t i = 0; i < found; ++i) {
    p->m_safeSearchItems[have + i].safeSearchId = ids[i];
    p->m_safeSearchItems[have + i].location =
        target == KX_LOOKUP_TARGET_MAIN_URL ? KX_SS_LOCATION_MAIN_URL : KX_SS_LOCATION_EMBEDDED_URL;
  }
  *p->m_numberOfSafeSearchItems = have + found;
  *p->m_statusBitMask |= KX_LKUP_STATUS_SAFE_SEARCH_ID_PRESENT;
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE MainLookup(KxDatabase* db, KxDatabaseHandle* h, KxDatabaseDataParams* p, uint32_t type,
                                uint32_t id) {
  Timer t;
  TimerStart(&t, p, KX_SC_URL_STAT_MAIN_DB);
  /* The row of functions was chosen for the loaded database's format. A row without a lookup
     function counts as success with nothing found. */
  const KxDBDataFunctions* row = &g_ddFunctions[db->m_shared->m_data.m_functionsIndex];
  KX_ERROR_CODE rc = row->m_lookupNoLock != NULL ? row->m_lookupNoLock(h, p, type) : KX_ERROR_SUCCESS;
  TimerTick(&t, db, h, KX_SC_URL_STAT_MAIN_DB, id);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxDatabaseLookupNoLock: Main DB URL Lookup Failed.");
  return rc;
}

/* Passes the current update on unchecked; the chain calls this only after its `rtu` test has shown
   that one is installed. */
static KX_ERROR_CODE UpdateLookup(KxDatabase* db, KxDatabaseHandle* h, KxDatabaseDataParams* p, uint32_t type,
                                  uint32_t id, const char* failure) {
  Timer t;
  TimerStart(&t, p, KX_SC_URL_STAT_RTU);
  KX_ERROR_CODE rc = KxRTULookup(db->m_shared->m_currentRTU, h, p, type);
  TimerTick(&t, db, h, KX_SC_URL_STAT_RTU, id);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("%s", failure);
  return rc;
}

/* The caller must hold the handle's mutex and the master read lock. `next` starts at kGoOn and
   only moves forward: kToRegex skips the remaining address lookups, kToSafeSearch also skips
   expressions and MTU. Results come back through the pointers in `p`. */
KX_ERROR_CODE KxDatabaseLookupNoLock(KxDatabaseHandle* h, KxDatabaseDataParams* p, int32_t target) {
  KxUrl6* url = p->m_url;
  if (KxTraceDebugAdmitted(KxCategorizationEngineGetTraceObject())) {
    KxMaskedUrl masked = KxUrlMaskPassword(url->pFullUrl);
    KxTraceDebug("KxDatabaseLookupNoLock: Normalized url: " KX_MASKED_URL_FORMAT ", DNS mode: %s.",
                 KX_MASKED_URL_ARGS(masked), DnsMode(p->m_optionsBitMask));
    KxMaskedUrl host = KxHostMaskPassword(url->pHostname);
    KxTraceDebug("KxDatabaseLookupNoLock: hostname: " KX_MASKED_URL_FORMAT ", filename: %s.",
                 KX_MASKED_URL_ARGS(host), url->pFilename ? url->pFilename : "");
  }
  KxDatabase* db = KxDatabaseHandleGetDatabase(h);
  if (db == NULL || db->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseLookupNoLock: Failed to get database pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseShared* s = db->m_shared;
  uint32_t* count = p->m_numberOfCategories;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS, result = KX_ERROR_SUCCESS;

  /* A permitted host ends the chain at once, ahead of even the custom database, with this category
     alone and no safe search ids. */
  if (url->pHostname != NULL && url->hostnameLen > 0 && (p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_PERMITTED_SITES) &&
      KxPermittedSitesHostnameMatch(&s->m_permittedSites, url->pHostname, url->hostnameLen)) {
    if (KxDatabaseAddCategoryToArray(KX_PERMITTED_CATEGORY, 0, 0, KX_REASON_PERMITTED_SITE, p->m_categories,
                                     p->m_maxCategories, count) < 0) {
      KX_TRACE_ERROR("KxDatabaseLookupNoLock: Failed to add a category.");
      return KX_ERROR_CATEGORY_LIST_ADD;
    }
    KxTraceDebug("KxDatabaseLookupNoLock: Permitted Host lookup successful.");
    return KX_ERROR_SUCCESS;
  }
  p->m_data = &s->m_data;

  Timer mainTimer, rtuTimer, tailTimer;
  /* These two timers span the rest of the chain and are ticked only at its end; a pass that
     returns early, for a private address or an error, adds nothing to them. */
  TimerStart(&mainTimer, p, KX_SC_URL_STAT_MAIN_DB);
  TimerStart(&rtuTimer, p, KX_SC_URL_STAT_MAIN_DB);
  int next = kGoOn;
  const int rtu = s->m_currentRTU != NULL && (p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_RTU);

  if (s->m_currentCDB != NULL) {
    Timer t;
    TimerStart(&t, p, KX_SC_URL_STAT_CUSTOM_DB);
    rc = KxCustomDbLookup(s->m_currentCDB, url, p->m_categories, p->m_maxCategories, count);
    TimerTick(&t, db, h, KX_SC_URL_STAT_CUSTOM_DB, KX_SC_COUNTER_URL_MIN);
    /* A failure here is traced but not returned: rc is overwritten later and the chain goes on as
       if there had been no hit. */
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseLookupNoLock: KxCustomDbLookup failed.");
    } else if (*count > 0) {
      KxTraceDebug("KxDatabaseLookupNoLock: Custom DB lookup SUCCESS.");
      next = kToSafeSearch;
    }
  }

  if (next == kGoOn) {
    if (!KxCEIPAddressIsZero(&p->m_ipAddress)) {
      if (p->m_ipAddress.ipSize == 1) {
        /* Clears the whole record first, so that no bytes of a longer address remain beside the
           four copied below. */
        memset(&url->ipAddress, 0, sizeof url->ipAddress);
        url->ipAddress.ipSize = 1;
        url->ipAddress.ipAddress.u6_addr32[0] = p->m_ipAddress.ipAddress.u6_addr32[0];
      } else {
        url->ipAddress = p->m_ipAddress;
      }
    }
    /* Without this test a URL with no address would look like the all-zero one, get the network
       error category and end the chain here. */
    if (!KxCEIPAddressIsZero(&url->ipAddress)) {
      int priv = KxDatabaseLookupPrivateIP(&url->ipAddress, p->m_categories, count, p->m_maxCategories);
      if (priv < 0) {
        KX_TRACE_ERROR("KxDatabaseDataLookup: Private IP address lookup failed.");
        return KX_ERROR_IP_LOOKUP_FAILED;
      }
      if (priv == 1) {
        KxTraceDebug("KxDatabaseDataLookup: IP address is private.");
        return KX_ERROR_SUCCESS;
      }
    }
    int publicHit = 0;
    if (rtu) {
      if ((rc = UpdateLookup(db, h, p, KX_CE_LOOKUP_TYPE_URL, KX_SC_COUNTER_URL_RTU_HOST_LKUP,
                             "KxDatabaseLookupNoLock: RTU URL Lookup Failed.")) != KX_ERROR_SUCCESS)
        return rc;
      publicHit = KxDatabaseFindPublicCategories(db, p->m_categories, *count);
    }
    /* A public category from the update keeps the master database from being asked by URL, even
       when a double lookup was requested. */
    if (!publicHit) {
      if ((rc = MainLookup(db, h, p, KX_CE_LOOKUP_TYPE_URL, KX_SC_COUNTER_URL_DB_HOST_LKUP)) != KX_ERROR_SUCCESS)
        return rc;
      publicHit = KxDatabaseFindPublicCategories(db, p->m_categories, *count);
    }
    /* With double lookup the address stages still run after a public hit. Otherwise they are
       skipped, and the expression stage decides for itself whether it is needed. */
    if (publicHit && !p->m_performDoubleLookup) next = kToRegex;
  }

  if (next == kGoOn && rtu) {
    uint32_t before = *count;
    if ((rc = UpdateLookup(db, h, p, KX_CE_LOOKUP_TYPE_IP, KX_SC_COUNTER_URL_RTU_IP_LKUP,
                           "KxDatabaseLookupNoLock: RTU IP Lookup Failed.")) != KX_ERROR_SUCCESS)
      return rc;
    /* The count must have grown, because under double lookup the list may already hold a public
       category from the URL stage. */
    if (*count > before && KxDatabaseFindPublicCategories(db, p->m_categories, *count)) {
      KxTraceDebug("KxDatabaseLookupNoLock: RTU db IP lookup SUCCESS.");
      /* Three ways on: expressions if still required, straight to safe search if not, or, with
         double lookup, no change of `next`, so that the master address lookup below runs as well. */
      if (KxDatabaseRegExLookupRequired(p))
        next = kToRegex;
      else if (!p->m_performDoubleLookup)
        next = kToSafeSearch;
    }
  }
  /* Without double lookup any category found so far, even an internal one, is enough to skip this
     stage. */
  if (next == kGoOn && (*count == 0 || p->m_performDoubleLookup)) {
    if ((rc = MainLookup(db, h, p, KX_CE_LOOKUP_TYPE_IP, KX_SC_COUNTER_URL_DB_IP_LKUP)) != KX_ERROR_SUCCESS) return rc;
  }
  if (next != kToSafeSearch) {
    if (KxDatabaseRegExLookupRequired(p) && rtu &&
        (rc = UpdateLookup(db, h, p, KX_CE_LOOKUP_TYPE_REGEX, KX_SC_COUNTER_URL_RTU_REGEX,
                           "KxDatabaseLookupNoLock: RTU RegEx Lookup Failed.")) != KX_ERROR_SUCCESS)
      return rc;
    /* Asked again on purpose: in AUTO mode a useful category just found by the update's
       expressions makes the master's unnecessary. */
    if (KxDatabaseRegExLookupRequired(p) &&
        (rc = MainLookup(db, h, p, KX_CE_LOOKUP_TYPE_REGEX, KX_SC_COUNTER_URL_DB_REGEX)) != KX_ERROR_SUCCESS)
      return rc;
  }
  TimerStart(&tailTimer, p, KX_SC_URL_STAT_MAIN_DB);
  if (next != kToSafeSearch && (p->m_optionsBitMask & KX_LKUP_CTRL_ENABLE_MTU) &&
      (*count == 0 || p->m_categories[0].category == KX_NETWORK_ERROR_CATEGORY_NUMBER ||
       p->m_categories[0].category == KX_UNCATEGORIZED_CATEGORY_NUMBER)) {
    KxTraceDebug("KxDatabaseLookupNoLock: MTU lookup.");
    KxMTU* mtu = KxDatabaseHandleSharedGetMTU(h->m_handle);
    /* An error here is held in `result` and not returned at once, so that safe search and the
       closing timers still run. */
    if (mtu != NULL) result = KxMTULookup(mtu, url, p->m_categories, p->m_maxCategories, count);
  }
  if ((rc = SafeSearch(db, p, target)) != KX_ERROR_SUCCESS) return rc;
  TimerTick(&tailTimer, db, h, KX_SC_URL_STAT_MAIN_DB, KX_SC_COUNTER_URL_DB_MTU_SS);
  TimerTick(&mainTimer, db, h, KX_SC_URL_STAT_MAIN_DB, KX_SC_COUNTER_URL_DB);
  if (rtu) TimerTick(&rtuTimer, db, h, KX_SC_URL_STAT_MAIN_DB, KX_SC_COUNTER_URL_RTU);
  return result;
}

/* ---- entry points ---- */

#define NULL_CHECK(value, fn, what)                                      \
  if ((value) == NULL) {                                                 \
    KX_TRACE_ERROR(fn ": Null pointer passed for " what ".");            \
    return KX_ERROR_NULL_POINTER;                                        \
  }

/* True only when the shared memory is attached and this process runs in shared or reader mode;
   only then can a handle lag behind the announced version. */
static int SharedReaderMode(void) {
  return g_sharedMode != NULL && KxCESharedMemoryGet() != NULL &&
         (g_sharedMode->m_mode == KX_MEM_SHARED || g_sharedMode->m_mode == KX_MEM_READER);
}

/* Returns the ordered categories of one URL. When no stage finds any, or the lookup fails after
   the locks are taken, the list still gets the uncategorized category, so an error code may come
   with a count of 1. */
KX_URLDB_API int KxDatabaseLookup6WithOptions(KxDatabaseHandle* handle, KxUrl6* callerUrl, uint32_t options,
                                              uint32_t* status, KxCategoryEx* categories, int32_t maxCategories,
                                              int32_t* numberOfCategories, KxSafeSearchItem* safeSearchItems,
                                              int32_t maxSafeSearchItems, int32_t* numberOfSafeSearchItems,
                                              int32_t* embeddedUrlLength, int32_t* embeddedUrlBegin) {
  static const char fn[] = "KxDatabaseLookup6WithOptions";
  /* All pointers are checked before the first output is written, so this kind of failure leaves
     the caller's values untouched. The file name is not among them and may be null. */
  NULL_CHECK(handle, "KxDatabaseLookup6WithOptions", "database handle")
  NULL_CHECK(callerUrl, "KxDatabaseLookup6WithOptions", "url")
  NULL_CHECK(status, "KxDatabaseLookup6WithOptions", "status bit mask")
  NULL_CHECK(categories, "KxDatabaseLookup6WithOptions", "category array")
  NULL_CHECK(numberOfCategories, "KxDatabaseLookup6WithOptions", "number of categories")
  NULL_CHECK(safeSearchItems, "KxDatabaseLookup6WithOptions", "safe search array")
  NULL_CHECK(embeddedUrlBegin, "KxDatabaseLookup6WithOptions", "embedded url start placeholder")
  NULL_CHECK(embeddedUrlLength, "KxDatabaseLookup6WithOptions", "embedded url length placeholder")
  NULL_CHECK(callerUrl->pHostname, "KxDatabaseLookup6WithOptions", "url hostname")
  NULL_CHECK(callerUrl->pFullUrl, "KxDatabaseLookup6WithOptions", "full url")
  if (numberOfSafeSearchItems == NULL) return KX_ERROR_NULL_POINTER;
  *numberOfCategories = 0;
  *status = 0;
  *numberOfSafeSearchItems = 0;
  *embeddedUrlLength = 0;
  *embeddedUrlBegin = 0;
  /* A capacity of 0 is accepted while safe search is off; KxDatabaseLookup relies on this. */
  if (maxSafeSearchItems < 1 && (options & KX_LKUP_CTRL_ENABLE_SAFESEARCH)) {
    KX_TRACE_ERROR("KxDatabaseLookup6WithOptions: maxSafeSearchItems <= 0");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  if (maxCategories < 1) {
    KX_TRACE_ERROR("KxDatabaseLookup6WithOptions: maxCategories <= 0");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  /* The masking scans the URL: only when the audit line is written. */
  if (KxTraceAdmitted(KxCategorizationEngineGetTraceObject(), KxTraceLevelAudit)) {
    KxMaskedUrl masked = KxUrlMaskPassword(callerUrl->pFullUrl);
    KX_TRACE_AUDIT("KxDatabaseLookup6WithOptions: FullUrl: " KX_MASKED_URL_FORMAT ", optionsBitMask: 0x%X, IP: %u",
                   KX_MASKED_URL_ARGS(masked), options, callerUrl->ipAddress.ipAddress.u6_addr32[0]);
    KxMaskedUrl host = KxHostMaskPassword(callerUrl->pHostname);
    KxTraceDebug("KxDatabaseLookup6WithOptions: protocol: %d, hostname: " KX_MASKED_URL_FORMAT ", filename: %s",
                 callerUrl->protocol, KX_MASKED_URL_ARGS(host),
                 callerUrl->pFilename != NULL ? callerUrl->pFilename : "");
  }
  /* The chain runs under the handle's mutex and the master read lock; a
   * pass that needs a host name resolved is dropped, the name resolved with
   * no lock held, and the chain run again (see KxLookupNames.h). */
  KxLookupNames names;
  KxLookupNamesInit(&names);
  KxCESimpleMutex* mutex = NULL;
  KxDatabase* db = NULL;
  KxDatabaseDataParams p;
  Timer total;
  int timing = 0;
  uint32_t count = 0, safeCount = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  KxUrl6 url;
  KxUrlWorkCopy work;
  for (;;) {
    /* Rebinds a handle left on an older database. This comes before the mutex is taken, and the
       mutex is read from the handle afterwards, anew in each pass. */
    if (SharedReaderMode() && handle->m_version != g_sharedMode->m_handlesVersion &&
        KxCategorizationEngineGetCurrentDatabase() != handle->m_database) {
      if (KxDatabaseHandleReset(handle, KxCategorizationEngineGetCurrentDatabase()) == NULL) {
        KX_TRACE_ERROR("KxDatabaseLookup6WithOptions: Failed to reset shared handle");
        return KX_ERROR_NULL_POINTER;
      }
    }
    mutex = handle->m_handle != NULL ? handle->m_handle->m_mutex : NULL;
    KxSimpleMutexLock(mutex);
    db = KxDatabaseHandleGetDatabase(handle);
    if (db == NULL) {
      KX_TRACE_ERROR("KxDatabaseLookup6WithOptions: Failed to get database pointer.");
      KxSimpleMutexUnlock(mutex);
      return KX_ERROR_NULL_POINTER;
    }
    /* Read under the handle's lock: a database switch rebinds the handle under it. */
    uint32_t level = KxDatabaseHandleGetURLStatLevel(handle) | KxCategorizationEngineGetURLStatLevel();
    /* The three levels are combined, so a statistic is on if the handle, the engine or the
       database asks for it. */
    level |= KxDatabaseGetURLStatLevel(db);
    memset(&p, 0, sizeof p);
    p.m_urlStatsEnabled = (uint8_t)level;
    /* Started in the first pass only, while p.m_names is still null. It therefore adds no charged
       time, which would count resolutions twice, as its clock already runs through them. */
    if (!timing++) TimerStart(&total, &p, KX_SC_URL_STAT_MINIMAL | 8); /* the whole lookup, resolutions too */
    KxDatabaseLockRead(db);

    /* A dropped pass may have set counts, status and the embedded position; each pass starts from
       zero so that none of it survives. */
    count = safeCount = 0;
    *status = 0;
    *embeddedUrlLength = 0;
    *embeddedUrlBegin = 0;
    url = *callerUrl; /* the caller's record stays as it is */
    KxUrlInitInternal(&url);
    Timer norm;
    TimerStart(&norm, &p, KX_SC_URL_STAT_MINIMAL);
    rc = KxUrlWorkCopyMake(&work, &url, "");
    KxCEIPAddress address;
    memset(&address, 0, sizeof address);
    if (rc == KX_ERROR_SUCCESS && (rc = KxUrlInternalNormalize(&url, &address)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("URL normalizing failed.");
    double normalizeMs = norm.m_on ? TimerElapsed(&norm) : 0;
    /* Leaves with both locks held, as every `break` here does; the code after the loop releases
       them and frees the copy. */
    if (rc != KX_ERROR_SUCCESS) break;
    p.m_url = &url;
    p.m_categories = categories;
    p.m_maxCategories = (uint32_t)maxCategories;
    p.m_numberOfCategories = &count;
    p.m_useEmbeddedURL = (options & KX_LKUP_CTRL_ENABLE_EMBEDDED_URL) != 0;
    p.m_performDoubleLookup = (options & KX_LKUP_CTRL_ENABLE_SUPPLEMENTAL_LOOKUP) != 0;
    p.m_optionsBitMask = options;
    p.m_statusBitMask = status;
    p.m_safeSearchItems = safeSearchItems;
    /* A negative capacity would turn into a huge one when converted to unsigned. */
    p.m_maxSafeSearchItems = maxSafeSearchItems > 0 ? (uint32_t)maxSafeSearchItems : 0;
    p.m_numberOfSafeSearchItems = &safeCount;
    p.m_embeddedUrlLength = embeddedUrlLength;
    p.m_embeddedUrlBegin = embeddedUrlBegin;
    p.m_ipAddress = address;
    p.m_clientFullUrl = callerUrl->pFullUrl;
    /* The stages get the caller's own text as well as the normalized copy. Its length is measured
       only when the caller left it at 0. */
    p.m_clientFullUrlLength = callerUrl->fullurlLen != 0 ? callerUrl->fullurlLen : (uint32_t)strlen(callerUrl->pFullUrl);
    p.m_names = &names;
    KxLookupNamesBeginPass(&names);
    rc = KxDatabaseLookupNoLock(handle, &p, KX_LOOKUP_TARGET_MAIN_URL);
    if (KxLookupNamesMissing(&names)) {
      /* Both locks are given up before resolving, so a slow name server does not hold up a loader
         waiting for the write lock. The copy goes too, since the next pass makes its own. */
      KxDatabaseUnlockRead(db);
      KxUrlWorkCopyFree(&work);
      KxSimpleMutexUnlock(mutex);
      KxLookupNamesResolve(&names);
      continue;
    }
    /* Only now is the pass known to be the final one, so its held timer values are counted; those
       of dropped passes are not. */
    KxLookupNamesFlush(&names, db, handle);
    /* Must come before the ordering step, which may remove this category from the list. */
    if (KxDatabaseCategoryInList(categories, count, KX_CONTENT_SCAN_CATEGORY))
      *status |= KX_LKUP_STATUS_CONTENT_SCAN_RECOMMENDED;
    if (rc != KX_ERROR_SUCCESS) {
      KxMaskedUrl masked = KxUrlMaskPassword(callerUrl->pFullUrl);
      KX_TRACE_ERROR("KxDatabaseLookup: Lookup failed for URL: <" KX_MASKED_URL_FORMAT ">.", KX_MASKED_URL_ARGS(masked));
    } else {
      Timer order;
      TimerStart(&order, &p, KX_SC_URL_STAT_MINIMAL);
      if (KxDatabasePrioritizeReturnedCategories(db, categories, (uint32_t)maxCategories, &count) != KX_ERROR_SUCCESS)
        KX_TRACE_ERROR("KxDatabaseLookup6WithOptions: Failed to prioritize categories.");
      /* Normalizing and ordering are reported as one value, which is why the normalizing time was
         kept until here. */
      if (order.m_on)
        KxCEStatURLStatCounterUpdate(db, handle, KX_SC_URL_STAT_MINIMAL, KX_SC_COUNTER_URL_MIN,
                                     normalizeMs + TimerElapsed(&order));
      KxDatabaseHandleTickTPS(handle, db);
    }
    break;
  }
  /* Covers a chain that found nothing, an ordering step that dropped everything, and a failed
     pass. The read lock is still needed, as the entry comes from the master list. */
  if (count == 0) {
    KX_ERROR_CODE added = AddUncategorized(db, categories, (uint32_t)maxCategories, &count, fn);
    if (added != KX_ERROR_SUCCESS) rc = added;
  }
  KxDatabaseUnlockRead(db);
  KxUrlWorkCopyFree(&work);
  TimerTick(&total, db, handle, KX_SC_URL_STAT_MAIN_DB, KX_SC_COUNTER_URL_ALL);
  KxSimpleMutexUnlock(mutex);
  *numberOfCategories = (int32_t)count;
  *numberOfSafeSearchItems = (int32_t)safeCount;
  if (rc == KX_ERROR_SUCCESS && KxTraceGetLevel(KxCategorizationEngineGetTraceObject()) == KxTraceLevelDebug) {
    KxTraceDebug("KxDatabaseLookup6WithOptions: Returning %d categories:", (int)count);
    for (uint32_t i = 0; i < count; ++i)
      KxTraceDebug("KxDatabaseLookup6WithOptions: Cat = %d, Reason = %d", categories[i].category, categories[i].reason);
    if (*status & KX_LKUP_STATUS_SAFE_SEARCH_ID_PRESENT)
      for (uint32_t i = 0; i < safeCount; ++i)
        KxTraceDebug("KxDatabaseLookup6WithOptions: Safe search id: %d, location: %d", safeSearchItems[i].safeSearchId,
                     safeSearchItems[i].location);
    if (*status & KX_LKUP_STATUS_EMBEDDED_URL_PRESENT)
      KxTraceDebug("KxDatabaseLookup6WithOptions: Embedded URL begin: %d, length: %d", *embeddedUrlBegin,
                   *embeddedUrlLength);
  }
  return rc;
}

/* Converts the older URL record and hands over. A null URL is passed on as null, so that the
   called function's own check reports it. */
KX_URLDB_API int KxDatabaseLookupWithOptions(KxDatabaseHandle* handle, KxUrl* url, uint32_t options, uint32_t* status,
                                             KxCategoryEx* categories, int32_t maxCategories,
                                             int32_t* numberOfCategories, KxSafeSearchItem* safeSearchItems,
                                             int32_t maxSafeSearchItems, int32_t* numberOfSafeSearchItems,
                                             int32_t* embeddedUrlLength, int32_t* embeddedUrlBegin) {
  KxUrl6 url6;
  memset(&url6, 0, sizeof url6);
  if (url != NULL) KxUrl6Copy(&url6, url);
  return KxDatabaseLookup6WithOptions(handle, url != NULL ? &url6 : NULL, options, status, categories, maxCategories,
                                      numberOfCategories, safeSearchItems, maxSafeSearchItems,
                                      numberOfSafeSearchItems, embeddedUrlLength, embeddedUrlBegin);
}

/* Offers a fixed set of options and returns bare category numbers. Expressions and DNS run at most
   in AUTO mode, and safe search is never requested. */
KX_URLDB_API int KxDatabaseLookup(KxDatabaseHandle* handle, KxUrl* url, uint16_t* categories, int32_t maxCategories,
                                  int32_t* numberOfCategories, uint8_t useEmbeddedURL, uint8_t useDNS,
                                  uint8_t performDoubleLookup) {
  NULL_CHECK(handle, "KxDatabaseLookup", "database handle")
  NULL_CHECK(url, "KxDatabaseLookup", "url")
  NULL_CHECK(categories, "KxDatabaseLookup", "category array")
  NULL_CHECK(numberOfCategories, "KxDatabaseLookup", "number of categories")
  NULL_CHECK(url->pHostname, "KxDatabaseLookup", "url hostname")
  NULL_CHECK(url->pFullUrl, "KxDatabaseLookup", "full url")
  uint32_t options = KX_LKUP_CTRL_ENABLE_MTU | KX_LKUP_CTRL_ENABLE_PERMITTED_SITES | KX_LKUP_CTRL_ENABLE_AUTO_REGEX |
                     KX_LKUP_CTRL_ENABLE_RTU;
  if (useEmbeddedURL) options |= KX_LKUP_CTRL_ENABLE_EMBEDDED_URL;
  if (useDNS) options |= KX_LKUP_CTRL_ENABLE_AUTO_DNS;
  if (performDoubleLookup) options |= KX_LKUP_CTRL_ENABLE_SUPPLEMENTAL_LOOKUP;
  KxCategoryEx local[256];
  KxCategoryEx* result = local;
  /* Up to 255 categories fit the local array; 256 and more use the heap. Zero or a negative number
     stays local and is refused by the lookup itself. */
  if (maxCategories > 255) {
    result = (KxCategoryEx*)KxCallocHeapO((size_t)maxCategories, sizeof *result);
    if (result == NULL) {
      KX_TRACE_ERROR("KxDatabaseLookup: KxCallocHeap failure");
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  uint32_t status = 0;
  int32_t count = 0, safeCount = 0, embeddedLength = 0, embeddedBegin = 0;
  /* Only there to satisfy the null check; its capacity is passed as 0, so nothing is written to
     it. */
  KxSafeSearchItem none;
  int rc = KxDatabaseLookupWithOptions(handle, url, options, &status, result, maxCategories, &count, &none, 0,
                                       &safeCount, &embeddedLength, &embeddedBegin);
  *numberOfCategories = count;
  /* Runs after a failed lookup too, so the uncategorized entry added there reaches the caller
     along with the error code. */
  for (int32_t i = 0; i < count; ++i) categories[i] = result[i].category;
  if (result != local) KxFreeHeapO(result);
  return rc;
}
