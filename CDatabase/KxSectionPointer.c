/*
 * Turns a lookup handle into a file pointer on the database's data file, placed either at offset 0
 * or, through the second function, at the start of one section found in the header directory.
 */
#include "KxSectionPointer.h"

#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseHeader.h"
#include "KxFilePointer.h"
#include "KxTrace.h"

KX_ERROR_CODE KxSectionPointerOpen(KxDatabaseHandle* handle, const char* who, const char* pointerMessage,
                                   KxDatabaseData** data, KxFileHandle** file, KxFilePointer** pointer) {
  KxDatabase* database = handle != NULL ? KxDatabaseHandleGetDatabase(handle) : NULL;
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("%s: Failed to obtain database.", who);
    return KX_ERROR_NULL_POINTER;
  }
  *file = KxDatabaseHandleGetDatabaseFileHandle(handle);
  if (*file == NULL) {
    KX_TRACE_ERROR("%s: Failed to obtain database file.", who);
    return KX_ERROR_NULL_POINTER;
  }
  *pointer = KxFilePointerInit(*file, 0, NULL);
  if (*pointer == NULL) {
    KX_TRACE_ERROR("%s: %s", who, pointerMessage);
    return KX_ERROR_DB_POINTER_INIT;
  }
  *data = &database->m_shared->m_data;
  return KX_ERROR_SUCCESS;
}

int KxSectionPointerOpenSection(KxDatabaseHandle* handle, const char* who, const char* pointerMessage, uint16_t id,
                                KxFilePointer** pointer) {
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KX_ERROR_CODE rc = KxSectionPointerOpen(handle, who, pointerMessage, &data, &file, pointer);
  /* The opening's error is negated to keep it apart from the positive results 1 to 3: a failed
     pointer creation, code 43, comes back as -43. */
  if (rc != KX_ERROR_SUCCESS) return -(int)rc;
  uint32_t offset = 0, length = 0;
  int found = KxDatabaseGetHeaderEntry(data, file, id, &offset, &length);
  if (found == 0 && KxFilePointerSeek(*pointer, offset) != 0) found = 3;
  if (found != 0) {
    KxFilePointerDestroy(*pointer);
    *pointer = NULL;
  }
  /* A negative lookup result is folded into 2, because negative values already mean that the
     opening failed. */
  return found < 0 ? 2 : found;
}
