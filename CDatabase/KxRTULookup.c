/*
 * Searches a version-7 update for a URL and appends what it finds to the caller's category list.
 * KxRTULookup ties the handle to the update, swaps the update's data into the parameter block,
 * runs Search for the host and address lookups, then the regular expressions, and swaps the old
 * data back. Both stages note the category count first, so that Relabel changes only entries added
 * since.
 */
#include <string.h>

#include "KxCEStatistics.h"
#include "KxCategorizationEngine.h"
#include "KxDatabaseDataLookup.h"
#include "KxDatabaseHandle.h"
#include "KxRTU.h"
#include "KxTrace.h"

/* Entries below `from` belong to earlier lookups and keep their reasons. With `from` 2 and a count
   that has grown to 5, entries 2, 3 and 4 are examined. */
static void Relabel(KxDatabaseDataParams* p, uint32_t from, int32_t before, int32_t after) {
  for (uint32_t i = from; i < *p->m_numberOfCategories; ++i)
    if (p->m_categories[i].reason == before) p->m_categories[i].reason = after;
}

static KX_ERROR_CODE Search(KxRTU* rtu, KxDatabaseHandle* handle, KxDatabaseDataParams* p, uint32_t flags) {
  KxFileBufferCB* file = KxDatabaseHandleGetRTUFileCB(handle, rtu);
  if (file == NULL) {
    KX_TRACE_ERROR("KxRTULookup: Failed to get RTU file buffer control block.");
    return KX_ERROR_FILE;
  }
  KxFileBufferCB* index = KxDatabaseHandleGetRTUIndexFileCB(handle, rtu);
  if (index == NULL) {
    KX_TRACE_ERROR("KxRTULookup: Failed to get RTU index file buffer control block.");
    return KX_ERROR_FILE;
  }
  KxFilePointer* pointer = KxFilePointerInit(NULL, 1, file);
  if (pointer == NULL) {
    KX_TRACE_ERROR("KxRTULookup: Failed to initialize database pointer.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  const uint32_t from = *p->m_numberOfCategories;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (flags & KX_CE_LOOKUP_TYPE_URL) {
    rc = KxDatabaseDataHostnameLookup(handle, pointer, index, p);
    if (rc != KX_ERROR_SUCCESS) {
      KxFilePointerDestroy(pointer);
      KX_TRACE_ERROR("KxRTULookup: URL lookup failed.");
      return rc;
    }
  }
  if (flags & KX_CE_LOOKUP_TYPE_IP) {
    double elapsed = 0;
    /* Time is measured only when update statistics and one of the DNS options are both on;
       otherwise the lookup gets null and no tick is recorded. */
    const int timed = (p->m_urlStatsEnabled & KX_SC_URL_STAT_RTU) &&
                      (p->m_optionsBitMask & (KX_LKUP_CTRL_ENABLE_DNS_ALWAYS | KX_LKUP_CTRL_ENABLE_AUTO_DNS));
    rc = KxDatabaseDataIPLookup(handle, pointer, p, timed ? &elapsed : NULL);
    if (timed)
      KxLookupNamesTick(p->m_names, KxDatabaseHandleGetDatabase(handle), handle, KX_SC_URL_STAT_RTU,
                        KX_SC_COUNTER_URL_RTU_DNS_LKUP, elapsed);
  }
  /* Runs before rc is tested, so entries added ahead of a failed address lookup are relabelled
     too. */
  Relabel(p, from, KX_REASON_SITE_INDEX, KX_REASON_RTU);
  KxFilePointerDestroy(pointer);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxRTULookup: IP lookup failed.");
  return rc;
}

KX_ERROR_CODE KxRTULookup(KxRTU* rtu, KxDatabaseHandle* handle, KxDatabaseDataParams* p, uint32_t flags) {
  if (rtu == NULL) {
    KX_TRACE_ERROR("KxRTULookup: Null pointer passed for RTU.");
    return KX_ERROR_NULL_POINTER;
  }
  if (handle == NULL || handle->m_handle == NULL) {
    KX_TRACE_ERROR("KxRTULookup: Null pointer passed for Database handle.");
    return KX_ERROR_NULL_POINTER;
  }
  if (rtu->m_data.m_magic != KXDB_MAGIC_NUMBER_V7) return KX_ERROR_SUCCESS;
  /* A different pointer means the handle is still set up for another update. A reader resets the
     whole handle against its database, while the other modes set up the update part alone. */
  if (handle->m_handle->m_rtu != rtu) {
    if (g_sharedMode != NULL && g_sharedMode->m_mode == KX_MEM_READER) {
      if (KxDatabaseHandleReset(handle, handle->m_database) == NULL) return KX_ERROR_NULL_POINTER;
    } else {
      KX_ERROR_CODE rc = KxDatabaseHandleRTUSetup(handle, rtu);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxRTULookup: Failed to setup database handle for new RTU.");
        return rc;
      }
    }
  }
  /* From here on, control must reach the restore at the end; an early return would leave the
     caller's block pointing at the update's data. */
  KxDatabaseData* saved = p->m_data;
  p->m_data = &rtu->m_data;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (flags & (KX_CE_LOOKUP_TYPE_URL | KX_CE_LOOKUP_TYPE_IP)) rc = Search(rtu, handle, p, flags);
  if (rc == KX_ERROR_SUCCESS && (flags & KX_CE_LOOKUP_TYPE_REGEX)) {
    KxRegExList* list = KxDatabaseHandleGetRegexRTU(handle);
    if (list != NULL && list->m_numberOfCategories > 0) {
      const uint32_t from = *p->m_numberOfCategories;
      rc = KxDatabaseDataRegExLookup(&rtu->m_data, list, p, 0);
      Relabel(p, from, KX_REASON_REGEX, KX_REASON_RTU_REGEX);
    }
  }
  p->m_data = saved;
  return rc;
}
