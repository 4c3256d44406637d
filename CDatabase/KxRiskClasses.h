/* The risk classes of a master database (its section 262): classes with
 * localised names and descriptions and their categories. Loaded only to be
 * written out as an XML log data file; single-threaded, the caller holds the
 * database's read lock. */
#ifndef KXRISKCLASSES_H
#define KXRISKCLASSES_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxRiskClassDescription_ {
  uint16_t m_languageID;
  uint16_t m_nameLength;
  uint16_t m_descriptionLength;
  char* m_name;
  char* m_description;
} KxRiskClassDescription;

typedef struct KxRiskClass_ {
  uint32_t m_descriptionSize;
  uint32_t m_categorySize;
  uint16_t m_id;
  uint16_t* m_categories;
  KxRiskClassDescription* m_descriptions;
} KxRiskClass;

typedef struct KxRiskClasses_ {
  uint32_t m_size;
  KxRiskClass* m_data;
} KxRiskClasses;

void KxRiskClassesInit(KxRiskClasses* self);
/* 39 when the section is missing. What was read before a failure stays for
 * Destroy. */
KX_ERROR_CODE KxRiskClassesLoad(KxRiskClasses* self, KxDatabaseHandle* handle);
/* The section read from `pointer` (at its start) into an initialised object. */
KX_ERROR_CODE KxRiskClassesReadSection(KxRiskClasses* self, KxFilePointer* pointer);
KX_ERROR_CODE KxRiskClassesSaveLogDataToFile(const KxRiskClasses* self, const char* filename);
void KxRiskClassesDestroy(KxRiskClasses* self);

#ifdef __cplusplus
}
#endif

#endif
