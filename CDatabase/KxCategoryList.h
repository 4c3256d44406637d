/* The categories a database defines: number, parent, disposition, priority,
 * attributes and descriptions by language. The master database's list comes
 * from its category sections, a custom database's from its file. Filled
 * once, then only read; the owner's locks guard it. */
#ifndef KXCATEGORYLIST_H
#define KXCATEGORYLIST_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;
typedef struct KxFile_ KxFile;

enum {
  KX_CATEGORY_DISPOSITION_BLOCK = 0,
  KX_CATEGORY_DISPOSITION_QUOTA = 2,
  KX_CATEGORY_DISPOSITION_CONTINUE = 3,
  KX_CATEGORY_DISPOSITION_PERMIT = 4
};
enum { CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER = 199, KX_CATEGORY_EMPTY = 65535 };

typedef enum KxLanguageConsts_ {
  KX_LANG_ENGLISH = 0,
  KX_LANG_GERMAN = 1,
  KX_LANG_JAPANESE = 2,
  KX_LANG_FRENCH = 3,
  KX_LANG_ITALIAN = 4,
  KX_LANG_CHINESE = 5,
  KX_LANG_END = 6
} KxLanguageConsts;

typedef struct KxCategoryDescription_ KxCategoryDescription;
typedef struct KxCategoryEntry_ KxCategoryEntry;
typedef struct KxCategoryList_ KxCategoryList;

typedef struct KxCategoryHierarchy_ {
  uint16_t m_category;
  uint16_t m_hierarchy;
} KxCategoryHierarchy;

void KxCategoryListInit(KxCategoryList* list);
/* From the database the handle is bound to. A failure part way keeps what
 * was read; the owner destroys the list. */
KX_ERROR_CODE KxCategoryListLoad(KxCategoryList* list, KxDatabaseHandle* handle);
void KxCategoryListDestroy(KxCategoryList* list);
void KxCategoryEntryDestroy(KxCategoryEntry* entry);
void KxCategoryDescriptionDestroy(KxCategoryDescription* description);
/* The entry with that number (positions 1 to m_size in order), or null. */
KxCategoryEntry* KxCategoryListFindCatEntry(const KxCategoryList* list, uint16_t category);
/* Copies number, parent, disposition and description count of position
 * `category` into `entry`, which shares the list's descriptions. 35 for a
 * position outside 1..m_size or an internal one. */
KX_ERROR_CODE KxCategoryListGetCategoryData(const KxCategoryList* list, KxCategoryEntry* entry, int32_t category);
void KxCategoryListLoadHierarchies(KxCategoryList* list, const KxCategoryHierarchy* hierarchies, uint32_t count);
uint8_t KxCategoryListIsCategoryInternal(uint16_t category);
uint16_t KxCategoryListGetMaxInternalCategory(void);
KX_ERROR_CODE KxCategoryListLoadPriorities(KxCategoryList* list, KxDatabaseHandle* handle);
KX_ERROR_CODE KxCategoryListLoadCategoryAttributes(KxCategoryList* list, KxDatabaseHandle* handle);
KX_ERROR_CODE KxCategoryListLoadCategoryEntry(KxCategoryEntry* entry, KxFilePointer* pointer, uint16_t expected);
KX_ERROR_CODE KxCategoryListLoadCategoryDescription(KxFilePointer* pointer, KxCategoryDescription* description);
/* The list as XML, written to `filename`. */
KX_ERROR_CODE KxCategoryListSaveLogDataToFile(const KxCategoryList* list, const char* filename);
/* A custom database's list, from the file's position on. */
KX_ERROR_CODE KxCategoryListCustomLoad(KxCategoryList* list, KxFile* file);
KX_ERROR_CODE KxCategoryListLoadCustomCategoryEntry(KxFile* file, KxCategoryEntry* entry);
KX_ERROR_CODE KxCategoryListLoadCustomCategoryDescription(KxFile* file, KxCategoryDescription* description);
KxLanguageConsts KxStringToLanguageConst(const char* language);

#ifdef __cplusplus
}
#endif

#endif
