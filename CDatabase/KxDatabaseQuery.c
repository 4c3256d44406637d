/* Queries of a loaded database: version and date, categories, safe-search
 * catalogue, update and custom-database versions, and the XML log data
 * files. Handle queries serialise on the handle's mutex and read under the
 * database's master lock. */
#include <string.h>

#include "KxCategoryList.h"
#include "KxCustomDb.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseLoad.h"
#include "KxProtocolCategories.h"
#include "KxRTU.h"
#include "KxRiskClasses.h"
#include "KxSafeSearch.h"
#include "KxTrace.h"
#include "KxUtilities.h"

#define KX_CUSTOM_CATEGORY_FIRST 1899

static KxCESimpleMutex* HandleMutex(KxDatabaseHandle* h) { return h->m_handle != NULL ? h->m_handle->m_mutex : NULL; }

/* Locks the handle and, with a database, its master lock for reading; null
 * (traced, unlocked) without one. */
static KxDatabase* Enter(KxDatabaseHandle* h, const char* failure) {
  KxSimpleMutexLock(HandleMutex(h));
  KxDatabase* db = KxDatabaseHandleGetDatabase(h);
  if (db == NULL || db->m_shared == NULL) {
    KX_TRACE_ERROR("%s", failure);
    KxSimpleMutexUnlock(HandleMutex(h));
    return NULL;
  }
  KxDatabaseLockRead(db);
  return db;
}

static void Leave(KxDatabaseHandle* h, KxDatabase* db) {
  KxDatabaseUnlockRead(db);
  KxSimpleMutexUnlock(HandleMutex(h));
}

static void LockCategories(KxDatabase* db) {
  if (db->m_categoriesLock != NULL) KxReadWriteLockLockRead(db->m_categoriesLock);
}
static void UnlockCategories(KxDatabase* db) {
  if (db->m_categoriesLock != NULL) KxReadWriteLockUnlockRead(db->m_categoriesLock);
}

/* ---- version and date ---- */

static KX_ERROR_CODE GetInfo(KxDatabase* db, uint32_t* version, uint32_t* layout, uint16_t* year, uint16_t* month,
                             uint16_t* day, const char* fn, const char* corrupt, const char* internal) {
  KxDatabaseLockRead(db);
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (db->m_state == KX_DATABASE_STATE_NOT_LOADED && (rc = KxDatabasePreload(db, 0)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: %s", fn, corrupt);
  } else if ((rc = KxDatabaseGetInfoNoLock(db, version, year, month, day)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: %s", fn, internal);
  } else if (layout != NULL) {
    uint32_t magic = db->m_shared->m_data.m_magic;
    if (magic == KXDB_MAGIC_NUMBER_V7) {
      *layout = 7;
    } else if (magic == KXDB_MAGIC_NUMBER_V6) {
      *layout = 6;
    } else {
      KX_TRACE_ERROR("KxDatabaseGetInfoEx: Invalid database file format.");
      rc = KX_ERROR_FILE_FORMAT;
    }
  }
  KxDatabaseUnlockRead(db);
  return rc;
}

KX_URLDB_API int KxDatabaseGetInfo(KxDatabase* db, uint32_t* version, uint16_t* year, uint16_t* month, uint16_t* day) {
  if (db == NULL || version == NULL || year == NULL || month == NULL || day == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetInfo: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  return GetInfo(db, version, NULL, year, month, day, "KxDatabaseGetInfo", "Invalid or corrupted database file.",
                 "Internal get info failed.");
}

KX_URLDB_API int KxDatabaseGetInfoEx(KxDatabase* db, uint32_t* version, uint32_t* layout, uint16_t* year,
                                     uint16_t* month, uint16_t* day) {
  if (db == NULL || version == NULL || layout == NULL || year == NULL || month == NULL || day == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetInfoEx: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  return GetInfo(db, version, layout, year, month, day, "KxDatabaseGetInfoEx", "Invalid or corrupted database file.",
                 "Internal get info failed.");
}

/* ---- categories ---- */

static const KxCategoryEntry* FindCategory(KxDatabase* db, uint16_t category) {
  KxCustomDb* cdb = db->m_shared->m_currentCDB;
  if (category > KX_CUSTOM_CATEGORY_FIRST - 1 && cdb != NULL) return KxCategoryListFindCatEntry(&cdb->m_categories, category);
  const KxCategoryList* list = &db->m_shared->m_categories;
  if (category == 0 || category > list->m_size || list->m_entries == NULL) return NULL;
  const KxCategoryEntry* e = &list->m_entries[category];
  return e->m_category == category && !e->m_internal ? e : NULL;
}

static void CopyText(char* out, uint32_t capacity, const char* text) {
  KxSafeStringCopy(out, text != NULL ? text : "", capacity, text != NULL ? (uint32_t)strlen(text) : 0);
}

KX_URLDB_API int KxDatabaseGetCategoryInformationEx2(KxDatabaseHandle* h, uint16_t category, int32_t languageID,
                                                     uint16_t* parentCategory, char* name, uint32_t nameLength,
                                                     char* description, uint32_t descriptionLength,
                                                     uint16_t* reputationLevel, uint16_t* severityLevel,
                                                     uint16_t* hierarchy, uint8_t* isSecurityCategory,
                                                     int32_t* initialDisposition) {
  if (h == NULL || parentCategory == NULL || name == NULL || nameLength == 0 || description == NULL ||
      descriptionLength == 0 || reputationLevel == NULL || severityLevel == NULL || hierarchy == NULL ||
      isSecurityCategory == NULL || initialDisposition == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCategoryInformationEx2: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseGetCategoryInformationEx2: Failed to obtain database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  LockCategories(db);
  KX_ERROR_CODE rc = KX_ERROR_ITEM_NOT_FOUND;
  const KxCategoryEntry* e = FindCategory(db, category);
  if (e == NULL) {
    *hierarchy = 0;
    *reputationLevel = 65535;
    *severityLevel = 0;
    *isSecurityCategory = 0;
  } else {
    *parentCategory = e->m_parentCategory;
    *initialDisposition = e->m_initialDisposition;
    for (uint16_t i = 0; i < e->m_numberOfDescriptions; ++i)
      if (e->m_descriptions[i].m_languageID == languageID) {
        CopyText(name, nameLength, e->m_descriptions[i].m_name);
        CopyText(description, descriptionLength, e->m_descriptions[i].m_description);
        rc = KX_ERROR_SUCCESS;
        break;
      }
    *hierarchy = e->m_hierarchy;
    *reputationLevel = e->m_reputationLevel;
    *severityLevel = e->m_severityLevel;
    *isSecurityCategory = e->m_isSecurityCategory;
  }
  UnlockCategories(db);
  Leave(h, db);
  return rc;
}

KX_URLDB_API int KxDatabaseGetCategoryInformationEx(KxDatabaseHandle* h, uint16_t category, int32_t languageID,
                                                    uint16_t* parentCategory, char* name, uint32_t nameLength,
                                                    char* description, uint32_t descriptionLength,
                                                    uint16_t* reputationLevel, uint16_t* severityLevel,
                                                    uint16_t* hierarchy, int32_t* initialDisposition) {
  uint8_t security = 0;
  return KxDatabaseGetCategoryInformationEx2(h, category, languageID, parentCategory, name, nameLength, description,
                                             descriptionLength, reputationLevel, severityLevel, hierarchy, &security,
                                             initialDisposition);
}

KX_URLDB_API int KxDatabaseGetCategoryInformation(KxDatabaseHandle* h, uint16_t category, int32_t languageID,
                                                  uint16_t* parentCategory, char* name, uint32_t nameLength,
                                                  char* description, uint32_t descriptionLength,
                                                  int32_t* initialDisposition) {
  uint16_t reputation = 0, severity = 0, hierarchy = 0;
  return KxDatabaseGetCategoryInformationEx(h, category, languageID, parentCategory, name, nameLength, description,
                                            descriptionLength, &reputation, &severity, &hierarchy,
                                            initialDisposition);
}

KX_URLDB_API int KxDatabaseGetCategoryList(KxDatabaseHandle* h, uint16_t* categories, uint16_t maxCategories,
                                           uint16_t* count) {
  KxTraceDebug("KxDatabaseGetCategoryList: enter.");
  if (h == NULL || categories == NULL || count == NULL || maxCategories == 0) {
    KX_TRACE_ERROR("KxDatabaseGetCategoryList: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseGetCategoryList: Failed to obtain database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  LockCategories(db);
  *count = 0;
  const KxCategoryList* list = &db->m_shared->m_categories;
  for (uint32_t i = 1; list->m_entries != NULL && i <= list->m_size && *count < maxCategories; ++i)
    if (list->m_entries[i].m_category != KX_CATEGORY_EMPTY && !list->m_entries[i].m_internal)
      categories[(*count)++] = list->m_entries[i].m_category;
  KxCustomDb* cdb = db->m_shared->m_currentCDB;
  if (cdb != NULL)
    for (uint32_t i = 1; cdb->m_categories.m_entries != NULL && i <= cdb->m_categories.m_size && *count < maxCategories; ++i)
      if (cdb->m_categories.m_entries[i].m_category != KX_CATEGORY_EMPTY)
        categories[(*count)++] = cdb->m_categories.m_entries[i].m_category;
  UnlockCategories(db);
  Leave(h, db);
  KxTraceDebug("KxDatabaseGetCategoryList: exit.");
  return KX_ERROR_SUCCESS;
}

/* ---- safe-search catalogue ---- */

KX_URLDB_API int KxDatabaseSafeSearchGetIdCount(KxDatabaseHandle* h, uint32_t* count) {
  if (h == NULL || count == NULL) {
    KX_TRACE_ERROR("KxDatabaseSafeSearchGetIdCount: Null pointer passed for one or more parameters: %p, %p.", (void*)h,
                   (void*)count);
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseSafeSearchGetIdCount: Failed to get database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = KxDatabaseSafeSearchInternalGetIdCount(&db->m_shared->m_safeSearch, count);
  Leave(h, db);
  return rc;
}

KX_URLDB_API int KxDatabaseSafeSearchGetIdList(KxDatabaseHandle* h, uint16_t* ids, int32_t maxSafeSearchIds,
                                               int32_t* count) {
  if (h == NULL || ids == NULL || count == NULL) {
    KX_TRACE_ERROR("KxDatabaseSafeSearchGetIdList : Null pointer passed for one or more parameters: %p, %p, %p.",
                   (void*)h, (void*)ids, (void*)count);
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseSafeSearchGetIdList: Failed to get database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = KxDatabaseSafeSearchInternalGetIdList(&db->m_shared->m_safeSearch, ids, maxSafeSearchIds, count);
  Leave(h, db);
  return rc;
}

KX_URLDB_API int KxDatabaseSafeSearchGetName(KxDatabaseHandle* h, uint16_t safeSearchId, uint16_t languageId,
                                             char* name, int32_t maxNameBytes, int32_t* nameLength) {
  if (h == NULL || name == NULL || nameLength == NULL) {
    KX_TRACE_ERROR("KxDatabaseSafeSearchGetName : Null pointer passed for one or more parameters: %p, %p, %p.",
                   (void*)h, (void*)name, (void*)nameLength);
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseSafeSearchGetName: Failed to get database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = KxDatabaseSafeSearchInternalGetName(&db->m_shared->m_safeSearch, safeSearchId, languageId, name,
                                                         maxNameBytes, nameLength);
  Leave(h, db);
  return rc;
}

KX_URLDB_API int KxDatabaseSafeSearchGetElement(KxDatabaseHandle* h, uint16_t safeSearchId, char* key,
                                                int32_t maxKeyBytes, int32_t* keyLength, char* value,
                                                int32_t maxValueBytes, int32_t* valueLength) {
  if (h == NULL || key == NULL || keyLength == NULL || value == NULL || valueLength == NULL) {
    KX_TRACE_ERROR("KxDatabaseSafeSearchGetElement: Null pointer passed for one or more parameters: %p, %p, %p, %p, %p.",
                   (void*)h, (void*)key, (void*)keyLength, (void*)value, (void*)valueLength);
    return KX_ERROR_NULL_POINTER;
  }
  if (maxKeyBytes < 1 || maxValueBytes < 1) {
    KX_TRACE_ERROR("KxDatabaseSafeSearchGetElement: maxKeyBytes = %d, maxValueBytes = %d", maxKeyBytes, maxValueBytes);
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  KxDatabase* db = Enter(h, "KxDatabaseSafeSearchGetElement: Failed to get database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = KxSafeSearchInternalGetElement(&db->m_shared->m_safeSearch, safeSearchId, key, maxKeyBytes,
                                                    keyLength, value, maxValueBytes, valueLength);
  Leave(h, db);
  return rc;
}

/* ---- update and custom-database versions ---- */

KX_URLDB_API int KxDatabaseGetRTUVersion(KxDatabaseHandle* h, uint32_t* version, uint32_t* sequence) {
  if (h == NULL || version == NULL || sequence == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetRTUVersion: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseGetRTUVersion: Failed to obtain database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KxRTUGetVersionInfo(db->m_shared->m_currentRTU, version, sequence);
  Leave(h, db);
  return KX_ERROR_SUCCESS;
}

KX_URLDB_API int KxDatabaseGetRTUFileVersion(KxDatabase* db, const char* rtuFilename, uint32_t* version,
                                             uint32_t* sequence) {
  (void)db;
  if (rtuFilename == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetRTUFileVersion: Null pointer passed for RTU file name.");
    return KX_ERROR_NULL_POINTER;
  }
  if (version == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetRTUFileVersion: Null pointer passed for version placeholder.");
    return KX_ERROR_NULL_POINTER;
  }
  if (sequence == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetRTUFileVersion: Null pointer passed for sequence placeholder.");
    return KX_ERROR_NULL_POINTER;
  }
  *version = *sequence = 0;
  KxRTU* rtu = KxRTUInit(rtuFilename);
  if (rtu == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetRTUFileVersion: Failed to initialize RTU structure.");
    return KX_ERROR_RTU_INIT;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (KxRTULoad(rtu) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseGetRTUFileVersion: Failed to load RTU file [%s].", rtuFilename);
    rc = KX_ERROR_RTU_INIT;
  } else {
    KxRTUGetVersionInfo(rtu, version, sequence);
  }
  KxRTUDestroy(rtu);
  return rc;
}

KX_URLDB_API int KxDatabaseGetCustomDbID(KxDatabaseHandle* h, uint32_t* version) {
  if (h == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCustomDbID: NULL pointer passed for Main URL DB File pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (version == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCustomDbID: NULL pointer passed for Custom DB File Identifcator place holder.");
    return KX_ERROR_NULL_POINTER;
  }
  *version = 0;
  KxSimpleMutexLock(HandleMutex(h));
  KxDatabase* db = KxDatabaseHandleGetDatabase(h);
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (db == NULL || db->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCustomDbID: Failed to obtain database pointer.");
    rc = KX_ERROR_NULL_POINTER;
  } else if (db->m_shared->m_currentCDB != NULL) {
    KxCustomDb* cdb = db->m_shared->m_currentCDB;
    KxCustomDbLock(cdb, 0);
    rc = KxCustomDbGetId(cdb, version);
    KxCustomDbUnlock(cdb, 0);
  }
  KxSimpleMutexUnlock(HandleMutex(h));
  return rc;
}

KX_URLDB_API int KxDatabaseGetCustomDbFileID(KxDatabaseHandle* h, const char* cdbFilename, uint32_t* version) {
  if (h == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCustomDbFileID: NULL pointer passed for Main URL DB File pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (cdbFilename == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetCustomDbFileID: NULL pointer passed for Custom DB File name.");
    return KX_ERROR_NULL_POINTER;
  }
  return KxCustomDbGetFileId(cdbFilename, version);
}

/* ---- log data files ---- */

KX_URLDB_API int KxDatabaseSaveXmlConfiguration(KxDatabaseHandle* h, const char* categoryListFilename,
                                                const char* protocolDataFilename, const char* riskClassFilename) {
  KxTraceDebug("KxDatabaseSaveXmlConfiguration");
  if (h == NULL || categoryListFilename == NULL || protocolDataFilename == NULL || riskClassFilename == NULL) {
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabase* db = Enter(h, "KxDatabaseSaveXmlConfiguration: Failed to obtain database pointer.");
  if (db == NULL) return KX_ERROR_NULL_POINTER;
  KxRiskClasses risk;
  KxProtocolCategories protocols;
  KxRiskClassesInit(&risk);
  KxProtocolCategoriesInit(&protocols);
  KX_ERROR_CODE rc;
  if ((rc = KxRiskClassesLoad(&risk, h)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Failed load risk calsses.");
  else if ((rc = KxProtocolCategoriesLoad(&protocols, h)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Failed load protocol categories.");
  else if ((rc = KxCategoryListSaveLogDataToFile(&db->m_shared->m_categories, categoryListFilename)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Failed save category list log data file.");
  else if ((rc = KxProtocolCategoriesSaveLogDataToFile(&protocols, protocolDataFilename)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Failed save protocol categories log data file.");
  else if ((rc = KxRiskClassesSaveLogDataToFile(&risk, riskClassFilename)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseSaveXmlConfiguration: Failed save risk classes log data file.");
  KxProtocolCategoriesDestroy(&protocols);
  KxRiskClassesDestroy(&risk);
  Leave(h, db);
  return rc;
}
