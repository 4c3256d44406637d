/*
 * Runs the lookups selected by a bit mask in a fixed order, hostname, address, then regular
 * expressions, all working on the same params, and a failed step ends the call before later ones
 * run.
 */
#include "KxDatabaseV7Lookup.h"

#include "KxCEStatistics.h"
#include "KxDatabaseDataLookup.h"
#include "KxDatabaseHandle.h"
#include "KxTrace.h"

KX_ERROR_CODE KxDatabaseV7LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType) {
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* A call for regular expressions alone skips these pointer and index checks; a mask with none of
     the three bits returns success untouched. */
  if (lookupType & (KX_CE_LOOKUP_TYPE_URL | KX_CE_LOOKUP_TYPE_IP)) {
    if (handle == NULL || handle->m_pointer == NULL) {
      KX_TRACE_ERROR("KxDatabaseLookupNoLockV7: Failed to initialize database pointer.");
      return KX_ERROR_DB_POINTER_INIT;
    }
    /* An address-only call also fails without this index, though only the hostname lookup receives
       it. */
    KxFileBufferCB* index = KxDatabaseHandleGetHostIndexFileCB(handle);
    if (index == NULL) {
      KX_TRACE_ERROR("KxDatabaseLookupNoLockV7: Failed to obtain database host index buffer control block.");
      return KX_ERROR_FILE;
    }
    if ((lookupType & KX_CE_LOOKUP_TYPE_URL) &&
        (rc = KxDatabaseDataHostnameLookup(handle, handle->m_pointer, index, params)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseV7LookupNoLock : Main DB URL lookup failed.");
      return rc;
    }
    if (lookupType & KX_CE_LOOKUP_TYPE_IP) {
      double elapsed = 0;
      /* Needs the statistics bit and at least one DNS option; otherwise the lookup gets NULL and
         no tick is recorded. */
      const int timed = (params->m_urlStatsEnabled & KX_SC_URL_STAT_MAIN_DB) &&
                        (params->m_optionsBitMask & (KX_LKUP_CTRL_ENABLE_DNS_ALWAYS | KX_LKUP_CTRL_ENABLE_AUTO_DNS));
      rc = KxDatabaseDataIPLookup(handle, handle->m_pointer, params, timed ? &elapsed : NULL);
      /* Ticks before rc is tested, so failed lookups are counted too. */
      if (timed)
        KxLookupNamesTick(params->m_names, KxDatabaseHandleGetDatabase(handle), handle, KX_SC_URL_STAT_MAIN_DB,
                          KX_SC_COUNTER_URL_DB_DNS_LKUP, elapsed);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxDatabaseV7LookupNoLock : Main DB IP lookup failed.");
        return rc;
      }
    }
  }
  if (lookupType & KX_CE_LOOKUP_TYPE_REGEX)
    rc = KxDatabaseDataRegExLookup(params->m_data, KxDatabaseHandleGetRegex(handle), params, 1);
  return rc;
}
