/* The protocol categories of a master database (its section 263): protocol
 * categories with localised names, each holding protocol blocks with their
 * names, ports and IPv4 hosts. Loaded only to be written out as an XML log
 * data file; single-threaded, the caller holds the database's read lock. */
#ifndef KXPROTOCOLCATEGORIES_H
#define KXPROTOCOLCATEGORIES_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxProtocolName_ {
  uint16_t m_languageID;
  uint16_t m_nameLength;
  char* m_name;
} KxProtocolName;

typedef struct KxProtocolBlock_ {
  uint32_t m_nameListSize;
  uint32_t m_portListSize;
  uint32_t m_hostListSize;
  uint32_t* m_hostList; /* host order */
  uint16_t m_protocolID;
  uint16_t* m_portList;
  KxProtocolName* m_nameList;
} KxProtocolBlock;

typedef struct KxProtocolCategoryData_ {
  uint32_t m_nameListSize;
  uint32_t m_blockListSize;
  uint16_t m_category;
  KxProtocolName* m_nameList;
  KxProtocolBlock* m_blockList;
} KxProtocolCategoryData;

typedef struct KxProtocolCategories_ {
  uint32_t m_size;
  KxProtocolCategoryData* m_data;
} KxProtocolCategories;

void KxProtocolCategoriesInit(KxProtocolCategories* self);
/* 38 when the section is missing. What was read before a failure stays for
 * Destroy. */
KX_ERROR_CODE KxProtocolCategoriesLoad(KxProtocolCategories* self, KxDatabaseHandle* handle);
/* The section read from `pointer` (at its start) into an initialised object. */
KX_ERROR_CODE KxProtocolCategoriesReadSection(KxProtocolCategories* self, KxFilePointer* pointer);
KX_ERROR_CODE KxProtocolCategoriesSaveLogDataToFile(const KxProtocolCategories* self, const char* filename);
void KxProtocolCategoriesDestroy(KxProtocolCategories* self);

#ifdef __cplusplus
}
#endif

#endif
