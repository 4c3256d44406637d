#include "KxDatabaseHandle.h"

KxDatabase* KxDatabaseHandleGetDatabase(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  return self->m_database;
}

KxFileHandle* KxDatabaseHandleGetDatabaseFileHandle(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  return &self->m_handle->m_dbFile;
}
