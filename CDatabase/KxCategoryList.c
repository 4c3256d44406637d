/*
 * Loads the category table of a master or custom database into an array whose slots run from 1,
 * answers lookups on it and writes it out as XML. For a master database, KxCategoryListLoad reads
 * the entries, then lays priorities and attributes over them, and last rebuilds the internal
 * category's slot. Each of these passes finds its own section through OpenSection. A custom list
 * is read straight from a KxFile, and its numbers do not follow its slots. A failed load can leave
 * a partly filled list, which KxCategoryListDestroy can still release.
 */
#include "KxCategoryList.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "KxCategorizationEngine.h"
#include "KxDatabaseHeader.h"
#include "KxFile.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"

/* Section numbers that OpenSection looks up in the database's directory. */
enum { kEntriesSection = 290, kPrioritiesSection = 294, kAttributesSection = 311 };
/* An entry's fixed part is 12 bytes in both formats: category, parent, disposition and description
   count at 2 bytes each, plus 4 skipped bytes. The minimum sizes let a stored count be checked
   against the bytes left before anything is allocated for it. */
enum { kMinEntryBytes = 12, kMinDescriptionBytes = 8, kFirstCustomCategory = 1899 };

/* Only resets the fields. Calling it on a loaded list would lose the entries without freeing them. */
void KxCategoryListInit(KxCategoryList* list) {
  if (list == NULL) return;
  list->m_size = 0;
  list->m_isInternalIntegration = 0;
  list->m_entries = NULL;
}

/* Frees the two texts and zeroes the record, but not the record itself, which is part of its
   entry's array. */
void KxCategoryDescriptionDestroy(KxCategoryDescription* description) {
  if (description == NULL) return;
  KxFreeO(description->m_name);
  KxFreeO(description->m_description);
  memset(description, 0, sizeof *description);
}

/* Releases the descriptions only. Category number, priority and the other values stay, so a caller
   that reuses the slot must clear them itself. */
void KxCategoryEntryDestroy(KxCategoryEntry* entry) {
  if (entry == NULL) return;
  if (entry->m_descriptions != NULL) {
    for (uint16_t i = 0; i < entry->m_numberOfDescriptions; ++i)
      KxCategoryDescriptionDestroy(&entry->m_descriptions[i]);
    KxFreeO(entry->m_descriptions);
  }
  entry->m_descriptions = NULL;
  entry->m_numberOfDescriptions = 0;
}

void KxCategoryListDestroy(KxCategoryList* list) {
  if (list == NULL) return;
  if (list->m_entries != NULL) {
    /* Slot 0 is never filled, so the walk starts at 1 and includes m_size; the array has m_size +
       1 elements. */
    for (uint32_t i = 1; i <= list->m_size; ++i) KxCategoryEntryDestroy(&list->m_entries[i]);
    KxFreeO(list->m_entries);
  }
  list->m_entries = NULL;
  list->m_size = 0;
}

/* Compares the stored numbers instead of indexing, which also works for a custom list, where
   category 1899 or above may sit in slot 1. The result points into the list and is valid until the
   list is destroyed. */
KxCategoryEntry* KxCategoryListFindCatEntry(const KxCategoryList* list, uint16_t category) {
  if (list == NULL || list->m_entries == NULL) return NULL;
  for (uint32_t i = 1; i <= list->m_size; ++i)
    if (list->m_entries[i].m_category == category) return &list->m_entries[i];
  return NULL;
}

/* Treats the number as a slot index, unlike KxCategoryListFindCatEntry, and refuses internal
   categories. Priority, hierarchy and the other attributes are not copied, so those fields of the
   caller's entry keep their old contents. */
KX_ERROR_CODE KxCategoryListGetCategoryData(const KxCategoryList* list, KxCategoryEntry* entry, int32_t category) {
  int16_t asked = (int16_t)category;
  if (list == NULL || entry == NULL || list->m_entries == NULL || asked < 1 || asked > list->m_size ||
      list->m_entries[asked].m_internal) {
    KX_TRACE_ERROR("KxCategoryListGetCategoryData: Invalid category number %d passed in.", (int)asked);
    return KX_ERROR_INVALID_CATEGORY_NUMBER;
  }
  const KxCategoryEntry* from = &list->m_entries[asked];
  entry->m_category = from->m_category;
  entry->m_parentCategory = from->m_parentCategory;
  entry->m_initialDisposition = from->m_initialDisposition;
  entry->m_numberOfDescriptions = from->m_numberOfDescriptions;
  /* The descriptions are shared with the list, not duplicated. The caller must not pass this entry
     to KxCategoryEntryDestroy, and must stop using it once the list is destroyed. */
  entry->m_descriptions = from->m_descriptions;
  return KX_ERROR_SUCCESS;
}

/* Pairs whose category lies outside 1 to m_size are passed over, so a table may name categories
   that a smaller database lacks. */
void KxCategoryListLoadHierarchies(KxCategoryList* list, const KxCategoryHierarchy* hierarchies, uint32_t count) {
  if (list == NULL || hierarchies == NULL) return;
  for (uint32_t i = 0; i < count; ++i)
    if (hierarchies[i].m_category >= 1 && hierarchies[i].m_category <= list->m_size)
      list->m_entries[hierarchies[i].m_category].m_hierarchy = hierarchies[i].m_hierarchy;
}

uint8_t KxCategoryListIsCategoryInternal(uint16_t category) {
  return category == CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER;
}

uint16_t KxCategoryListGetMaxInternalCategory(void) { return CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER; }

/* Matches without regard to case. The result is the table position plus one, so "Japanese" at
   index 1 gives 2; the order of the names must stay in step with KxLanguageConsts. An unknown name
   means English, while null gives KX_LANG_END. */
KxLanguageConsts KxStringToLanguageConst(const char* language) {
  static const char* const names[] = {"german", "japanese", "french", "italian", "chinese"};
  if (language == NULL) return KX_LANG_END;
  for (int i = 0; i < 5; ++i)
    if (strcasecmp(language, names[i]) == 0) return (KxLanguageConsts)(i + 1);
  return KX_LANG_ENGLISH;
}

/* Touches neither the numbers, the disposition nor the descriptions, so it can run in the middle
   of reading an entry. It does overwrite priority and attributes, which is why those sections are
   loaded after the entries. */
static void SetDefaults(KxCategoryEntry* entry, uint8_t internal) {
  entry->m_priority = 65535;
  entry->m_reputationLevel = 65535;
  entry->m_hierarchy = 0;
  entry->m_severityLevel = 0;
  entry->m_isSecurityCategory = 0;
  entry->m_internal = (int8_t)internal;
}

/* ---- the master database's sections ---- */

/* `length` bytes as a new terminated text. */
static KX_ERROR_CODE ReadPointerText(KxFilePointer* p, uint16_t length, char** text) {
  /* Checked before allocating, so a length running past the data costs no memory. The extra zeroed
     byte is the terminator. If a later read fails the text stays in the description, to be freed
     with it. */
  if (length > KxFilePointerBytesLeft(p)) return KX_ERROR_DB_POINTER_READ;
  *text = KxCallocO((size_t)length + 1, 1);
  if (*text == NULL) return KX_ERROR_FAILED_ALLOCATION;
  for (uint16_t i = 0; i < length; ++i)
    if (KxFilePointerReadUChar(p, (uint8_t*)&(*text)[i]) != 0) return KX_ERROR_DB_POINTER_READ;
  return KX_ERROR_SUCCESS;
}

/* The record is language, name length, name, description length, description. The second length
   can be read only after the name, because its position depends on the first. */
KX_ERROR_CODE KxCategoryListLoadCategoryDescription(KxFilePointer* p, KxCategoryDescription* d) {
  if (KxFilePointerReadUShort(p, &d->m_languageID) != 0 || KxFilePointerReadUShort(p, &d->m_nameLength) != 0)
    return KX_ERROR_DB_POINTER_READ;
  KX_ERROR_CODE rc = ReadPointerText(p, d->m_nameLength, &d->m_name);
  if (rc != 0) return rc;
  if (KxFilePointerReadUShort(p, &d->m_descriptionLength) != 0) return KX_ERROR_DB_POINTER_READ;
  return ReadPointerText(p, d->m_descriptionLength, &d->m_description);
}

/* Returns from the enclosing function, so it fits only functions returning KX_ERROR_CODE. The item
   must be a string literal, since it is joined to the message at compile time. The do/while form
   makes it one statement after an if. */
#define ENTRY_READ_FAILED(item)                                                  \
  do {                                                                           \
    KX_TRACE_ERROR("KxCategoryListLoadCategoryEntry: Failed to read " item "."); \
    return KX_ERROR_DB_POINTER_READ;                                             \
  } while (0)

KX_ERROR_CODE KxCategoryListLoadCategoryEntry(KxCategoryEntry* entry, KxFilePointer* p, uint16_t expected) {
  if (KxFilePointerReadUShort(p, &entry->m_category) != 0) ENTRY_READ_FAILED("category number");
  /* A master entry must carry the number of its own slot or be marked empty; in slot 5 only 5 or
     KX_CATEGORY_EMPTY is accepted. This is what lets the other loaders index by category number. */
  if (entry->m_category != expected && entry->m_category != KX_CATEGORY_EMPTY) {
    KX_TRACE_ERROR("KxCategoryListLoadCategoryEntry: Invalid category number %x found in database.",
                   entry->m_category);
    return KX_ERROR_FILE_FORMAT;
  }
  if (KxFilePointerReadUShort(p, &entry->m_parentCategory) != 0) ENTRY_READ_FAILED("category's parent number");
  /* Judged by the slot's number, as the stored one may be the empty mark. */
  SetDefaults(entry, KxCategoryListIsCategoryInternal(expected));
  if (KxFilePointerIncrement(p, 4) != 0) {
    KX_TRACE_ERROR("KxCategoryListLoadCategoryEntry: Failed to skip old category number.");
    return KX_ERROR_DB_POINTER_INCREMENT;
  }
  if (KxFilePointerReadUShort(p, &entry->m_initialDisposition) != 0)
    ENTRY_READ_FAILED("category's initial disposition");
  uint16_t count = 0;
  /* A count of 100 needs at least 800 bytes left; otherwise it is refused before the array is
     allocated. */
  if (KxFilePointerReadUShort(p, &count) != 0 || (uint64_t)count * kMinDescriptionBytes > KxFilePointerBytesLeft(p))
    ENTRY_READ_FAILED("number of description entries");
  if (count == 0) return KX_ERROR_SUCCESS;
  entry->m_descriptions = KxCallocO(count, sizeof(KxCategoryDescription));
  if (entry->m_descriptions == NULL) {
    KX_TRACE_ERROR("KxCategoryListLoadCategoryEntry: Memory allocation failed.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* Set before the loop so that, if a description fails halfway, KxCategoryEntryDestroy still
     covers those already read. The remaining ones are zeroed. */
  entry->m_numberOfDescriptions = count;
  for (uint16_t i = 0; i < count; ++i) {
    KX_ERROR_CODE rc = KxCategoryListLoadCategoryDescription(p, &entry->m_descriptions[i]);
    if (rc != 0) {
      KX_TRACE_ERROR("KxCategoryListLoadCategoryEntry: Failed to read category description.");
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Finds a section and puts a new pointer at its start: 0, 1 when absent,
 * 2 when the directory could not be read, else the opening's failure (<0). */
static int OpenSection(KxDatabaseHandle* handle, const char* who, uint16_t id, KxFilePointer** p) {
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KX_ERROR_CODE rc = KxSectionPointerOpen(handle, who, "Failed to initialize database file pointer.", &data, &file, p);
  /* Negated to keep opening failures apart from the positive results for the section itself;
     callers negate it back. */
  if (rc != 0) return -(int)rc;
  uint32_t offset = 0, length = 0;
  int found = KxDatabaseGetHeaderEntry(data, file, id, &offset, &length);
  /* A section that is listed but cannot be reached gives 3. */
  if (found == 0 && KxFilePointerSeek(*p, offset) != 0) found = 3;
  /* The caller receives a pointer to destroy only when the result is 0; in the other cases it is
     released here and set to null. */
  if (found != 0) {
    KxFilePointerDestroy(*p);
    *p = NULL;
  }
  return found;
}

/* The section is a count followed by pairs of category and priority, 4 bytes a pair. Pairs for
   categories outside the list are read but dropped. Pairs applied before a read error keep their
   effect, and the rest stay at 65535. */
KX_ERROR_CODE KxCategoryListLoadPriorities(KxCategoryList* list, KxDatabaseHandle* handle) {
  KxFilePointer* p = NULL;
  int found = OpenSection(handle, "KxCategoryListLoadPriorities", kPrioritiesSection, &p);
  if (found < 0) return (KX_ERROR_CODE)-found;
  if (found == 1 || found == 2) {
    KX_TRACE_ERROR(found == 1 ? "KxCategoryListLoadPriorities: CategoryPriority Header not found in database."
                              : "KxCategoryListLoadPriorities: Failed to obtain CategoryPriority Header.");
    return KX_ERROR_CATEGORY_PRIORITY_HEADER_NOT_FOUND;
  }
  if (found == 3) return KX_ERROR_DB_POINTER_SEEK;
  uint32_t count = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (KxFilePointerReadExtValue(p, &count) != 0 || (uint64_t)count * 4 > KxFilePointerBytesLeft(p))
    rc = KX_ERROR_DB_POINTER_READ;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    uint16_t category = 0, priority = 0;
    if (KxFilePointerReadUShort(p, &category) != 0 || KxFilePointerReadUShort(p, &priority) != 0)
      rc = KX_ERROR_DB_POINTER_READ;
    else if (category >= 1 && category <= list->m_size)
      list->m_entries[category].m_priority = priority;
  }
  if (rc != 0) KX_TRACE_ERROR("KxCategoryListLoadPriorities: Failed to read category priorities.");
  KxFilePointerDestroy(p);
  return rc;
}

/* Pairs of category and hierarchy, used when the database has no attributes section. Their order
   does not matter, as each is applied by its category number. */
static const KxCategoryHierarchy kDefaultHierarchies[] = {
    {173, 410}, {128, 400}, {206, 390}, {205, 380}, {154, 370}, {164, 360}, {172, 350}, {166, 340},
    {126, 330}, {207, 320}, {167, 310}, {191, 300}, {192, 290}, {193, 280}, {200, 270}, {67, 260},
    {66, 250},  {75, 240},  {1, 230},   {28, 220},  {80, 210},  {25, 200},  {26, 190},  {22, 180},
    {19, 170},  {23, 160},  {90, 150},  {24, 140},  {13, 130},  {14, 120},  {15, 110},  {65, 100}};

KX_ERROR_CODE KxCategoryListLoadCategoryAttributes(KxCategoryList* list, KxDatabaseHandle* handle) {
  KxFilePointer* p = NULL;
  int found = OpenSection(handle, "KxCategoryListLoadCategoryAttributes", kAttributesSection, &p);
  if (found < 0) return (KX_ERROR_CODE)-found;
  /* Unlike a missing priorities section, this is no error: the built-in hierarchies are applied,
     and the other attributes keep the values from SetDefaults. */
  if (found == 1) {
    KxTraceDebug(
        "KxCategoryListLoadCategoryAttributes: CategoryAttributes header not found in database. Loading hardcoded "
        "defaults");
    KxCategoryListLoadHierarchies(list, kDefaultHierarchies,
                                  sizeof kDefaultHierarchies / sizeof kDefaultHierarchies[0]);
    return KX_ERROR_SUCCESS;
  }
  if (found == 2) {
    KX_TRACE_ERROR("KxCategoryListLoadCategoryAttributes: Failed to obtain CategoryAttributes Header.");
    return KX_ERROR_CATEGORY_HEADER_NOT_FOUND;
  }
  if (found == 3) return KX_ERROR_DB_POINTER_SEEK;
  uint32_t count = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* Each record is 6 bytes: category, attribute type and value. Ten records therefore need 60
     bytes after the count. */
  if (KxFilePointerReadExtValue(p, &count) != 0 || (uint64_t)count * 6 > KxFilePointerBytesLeft(p))
    rc = KX_ERROR_DB_POINTER_READ;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    uint16_t category = 0, type = 0, value = 0;
    if (KxFilePointerReadUShort(p, &category) != 0 || KxFilePointerReadUShort(p, &type) != 0 ||
        KxFilePointerReadUShort(p, &value) != 0) {
      rc = KX_ERROR_DB_POINTER_READ;
      break;
    }
    /* The whole record has been read by now, so skipping it leaves the pointer at the next one. */
    if (category < 1 || category > list->m_size) continue;
    KxCategoryEntry* e = &list->m_entries[category];
    /* One category may have several records, one for each attribute; a repeated type overwrites
       the earlier value. Unknown types are ignored. */
    switch (type) {
      case 1: e->m_reputationLevel = value; break;
      case 2: e->m_hierarchy = value; break;
      case 3: e->m_severityLevel = value; break;
      case 4: e->m_isSecurityCategory = (uint8_t)(value & 0xFF); break;
      default: break;
    }
  }
  if (rc != 0) KX_TRACE_ERROR("KxCategoryListLoadCategoryAttributes: Failed to read category attributes.");
  KxFilePointerDestroy(p);
  return rc;
}

/* Expects an empty list, because m_entries is replaced without being freed. The entries must load
   first: the later passes write into their slots, and their numbers are checked against m_size. */
KX_ERROR_CODE KxCategoryListLoad(KxCategoryList* list, KxDatabaseHandle* handle) {
  if (handle == NULL) {
    KX_TRACE_ERROR("KxCategoryListLoad: Passed NULL pointer for handle.");
    return KX_ERROR_NULL_POINTER;
  }
  KxFilePointer* p = NULL;
  int found = OpenSection(handle, "KxCategoryListLoad", kEntriesSection, &p);
  if (found < 0) return (KX_ERROR_CODE)-found;
  if (found == 1 || found == 2) {
    KX_TRACE_ERROR(found == 1 ? "KxCategoryListLoad: Category Header not found in database."
                              : "KxCategoryListLoad: Failed to obtain Category Header.");
    return KX_ERROR_CATEGORY_HEADER_NOT_FOUND;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  uint16_t count = 0;
  /* With a result of 3 the pointer is already null, so that test has to come before the call that
     uses it. */
  if (found == 3 || KxFilePointerIncrement(p, 4) != 0) {
    KX_TRACE_ERROR("KxCategoryListLoad: Failed to seek database file.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  } else if (KxFilePointerReadUShort(p, &count) != 0 ||
             (uint64_t)count * kMinEntryBytes > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxCategoryListLoad: Failed to read number of categories.");
    rc = KX_ERROR_DB_POINTER_READ;
  }
  if (rc == 0) {
    list->m_isInternalIntegration = KxCategorizationEngineIsInternalIntegration() ? 1 : 0;
    /* The array always reaches the internal category's number, even if the database stores fewer
       categories, because that slot is written at the end. The added element is the unused slot 0. */
    uint16_t size = count > CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER ? count
                                                                           : CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER;
    list->m_entries = KxCallocO((size_t)size + 1, sizeof(KxCategoryEntry));
    if (list->m_entries == NULL) {
      KX_TRACE_ERROR("KxCategoryListLoad: KxMalloc failed during Category Entry allocation.");
      rc = KX_ERROR_FAILED_ALLOCATION;
    } else {
      /* Set only once the array exists, and before the entries are read, so a failed load can be
         released slot by slot. */
      list->m_size = size;
    }
  }
  for (uint32_t i = 1; i <= count && rc == 0; ++i)
    if ((rc = KxCategoryListLoadCategoryEntry(&list->m_entries[i], p, (uint16_t)i)) != 0)
      KX_TRACE_ERROR("KxCategoryListLoad: KxCategoryListLoadCategoryEntry failed.");
  KxFilePointerDestroy(p);
  if (rc != 0) return rc;
  /* A failure here is only traced, and loading goes on with default priorities where none were
     read. A failure of the attributes is returned, but only after the internal slot has been set
     up. */
  if (KxCategoryListLoadPriorities(list, handle) != 0)
    KX_TRACE_ERROR("KxCategoryListLoad: KxCategoryListLoadPriorities failed.");
  rc = KxCategoryListLoadCategoryAttributes(list, handle);
  if (rc != 0) KX_TRACE_ERROR("KxCategoryListLoad: KxCategoryListLoadCategoryAttributes failed.");
  KxCategoryEntry* internal = &list->m_entries[CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER];
  /* Whatever the database stored in this slot is discarded. The descriptions have to be freed
     before the memset, which would erase the pointer to them. Running after both overlay passes
     also removes any priority or attributes they gave it. */
  KxCategoryEntryDestroy(internal);
  memset(internal, 0, sizeof *internal);
  internal->m_category = CONTENT_ANALYSIS_RECOMMENDED_CATEGORY_NUMBER;
  internal->m_initialDisposition = KX_CATEGORY_DISPOSITION_PERMIT;
  SetDefaults(internal, 1);
  return rc;
}

/* ---- the XML file ---- */

static int WriteText(KxFile* f, const char* text) {
  /* Turns the file layer's 0 for success into true, so writes can be chained with && and stop at
     the first failure. */
  return KxFileWriteExactly(f, text, (uint32_t)strlen(text)) == 0;
}

static int WriteEntry(KxFile* f, const KxCategoryEntry* e) {
  /* Holds only fixed tags with a 16-bit number, at most 47 characters. Names and descriptions have
     no such limit and go straight to the file through the XML encoder. */
  char line[96];
  int ok = WriteText(f, "\t<kx:Category>\n") && WriteText(f, "\t\t<kx:Type>Kestrion</kx:Type>\n");
  snprintf(line, sizeof line, "\t\t<kx:CategoryNumber>%d</kx:CategoryNumber>\n", e->m_category);
  ok = ok && WriteText(f, line);
  snprintf(line, sizeof line, "\t\t<kx:ParentCategory>%d</kx:ParentCategory>\n", e->m_parentCategory);
  ok = ok && WriteText(f, line) && WriteText(f, "\t\t<kx:LanguageList>\n");
  for (uint16_t i = 0; ok && i < e->m_numberOfDescriptions; ++i) {
    const KxCategoryDescription* d = &e->m_descriptions[i];
    snprintf(line, sizeof line, "\t\t\t\t<kx:LanguageID>%d</kx:LanguageID>\n", d->m_languageID);
    ok = WriteText(f, "\t\t\t<kx:Language>\n") && WriteText(f, line) && WriteText(f, "\t\t\t\t<kx:Name>") &&
         KxFileWriteXmlEncoded(f, d->m_name) == 0 && WriteText(f, "</kx:Name>\n") &&
         WriteText(f, "\t\t\t\t<kx:Description>") && KxFileWriteXmlEncoded(f, d->m_description) == 0 &&
         WriteText(f, "</kx:Description>\n") && WriteText(f, "\t\t\t</kx:Language>\n");
  }
  return ok && WriteText(f, "\t\t</kx:LanguageList>\n") && WriteText(f, "\t</kx:Category>\n");
}

/* Empty and internal slots are left out, and the loop ends at the first failed write. A list
   without entries still produces the outer element. */
KX_ERROR_CODE KxCategoryListSaveLogDataToFile(const KxCategoryList* list, const char* filename) {
  if (list == NULL || filename == NULL) return KX_ERROR_NULL_POINTER;
  KxFile f;
  KxFileInit(&f);
  KX_ERROR_CODE rc = KxFileOpen(&f, filename, "w");
  if (rc != 0) {
    KX_TRACE_ERROR("KxCategoryListSaveLogDataToFile: Failed to open log file %s.", filename);
    KxFileDestroy(&f);
    return rc;
  }
  int ok = WriteText(&f, "<kx:Categories>\n");
  for (uint32_t i = 1; ok && list->m_entries != NULL && i <= list->m_size; ++i) {
    const KxCategoryEntry* e = &list->m_entries[i];
    if (e->m_category == KX_CATEGORY_EMPTY) {
      KX_TRACE_ERROR("KxCategoryListSaveLogDataToFile: Invalid category number.");
      continue;
    }
    if (e->m_internal) {
      KxTraceDebug("KxCategoryListSaveLogDataToFile: Internal category number: %d", (int)i);
      continue;
    }
    ok = WriteEntry(&f, e);
  }
  ok = ok && WriteText(&f, "</kx:Categories>\n");
  /* A failed close counts as a failed write, even if the writes before it succeeded. */
  if (KxFileClose(&f) != 0) ok = 0;
  KxFileDestroy(&f);
  if (!ok) {
    KX_TRACE_ERROR("KxCategoryListSaveLogDataToFile: Failed to write to log file.");
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* ---- a custom database's list ---- */

static KX_ERROR_CODE ReadFileText(KxFile* file, uint16_t length, char** text) {
  /* Works like ReadPointerText but on a file. A length of 0 skips the read and still yields an
     allocated empty text. */
  if (length > KxFileBytesLeft(file)) return KX_ERROR_READ_FILE;
  *text = KxCallocO((size_t)length + 1, 1);
  if (*text == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  if (length > 0 && KxFileReadExactly(file, *text, length) != 0) return KX_ERROR_READ_FILE;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxCategoryListLoadCustomCategoryDescription(KxFile* file, KxCategoryDescription* d) {
  if (KxFileReadUShort(file, &d->m_languageID) != 0 || KxFileReadUShort(file, &d->m_nameLength) != 0)
    return KX_ERROR_READ_FILE;
  KX_ERROR_CODE rc = ReadFileText(file, d->m_nameLength, &d->m_name);
  if (rc != 0) return rc;
  if (KxFileReadUShort(file, &d->m_descriptionLength) != 0) return KX_ERROR_READ_FILE;
  return ReadFileText(file, d->m_descriptionLength, &d->m_description);
}

KX_ERROR_CODE KxCategoryListLoadCustomCategoryEntry(KxFile* file, KxCategoryEntry* entry) {
  uint16_t skipped = 0, count = 0;
  if (KxFileReadUShort(file, &entry->m_category) != 0) return KX_ERROR_READ_FILE;
  /* Custom numbers start at 1899, so 1898 is refused. The number is not compared with the slot, as
     the master loader does. */
  if (entry->m_category < kFirstCustomCategory) {
    KX_TRACE_ERROR("KxCategoryListLoadCustomCategoryEntry: Invalid category number %x found in Custom DB file.",
                   entry->m_category);
    return KX_ERROR_INVALID_CATEGORY_NUMBER;
  }
  /* The two skipped values stand on either side of the disposition, where the master format has 4
     skipped bytes ahead of it. The order of these reads is the file's layout. */
  if (KxFileReadUShort(file, &entry->m_parentCategory) != 0 || KxFileReadUShort(file, &skipped) != 0 ||
      KxFileReadUShort(file, &entry->m_initialDisposition) != 0 || KxFileReadUShort(file, &skipped) != 0 ||
      KxFileReadUShort(file, &count) != 0 || (uint64_t)count * kMinDescriptionBytes > KxFileBytesLeft(file))
    return KX_ERROR_READ_FILE;
  SetDefaults(entry, 0);
  if (count == 0) return KX_ERROR_SUCCESS;
  entry->m_descriptions = KxCallocO(count, sizeof(KxCategoryDescription));
  if (entry->m_descriptions == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  entry->m_numberOfDescriptions = count;
  for (uint16_t i = 0; i < count; ++i) {
    KX_ERROR_CODE rc = KxCategoryListLoadCustomCategoryDescription(file, &entry->m_descriptions[i]);
    if (rc != 0) return rc;
  }
  return KX_ERROR_SUCCESS;
}

/* Reads from the file's current position, so the caller must have placed it at the category count.
   A count of 0 succeeds and leaves the list untouched. */
KX_ERROR_CODE KxCategoryListCustomLoad(KxCategoryList* list, KxFile* file) {
  uint16_t count = 0;
  if (KxFileReadUShort(file, &count) != 0 || (uint64_t)count * kMinEntryBytes > KxFileBytesLeft(file)) {
    KX_TRACE_ERROR("KxCategoryListLoadCustom: Failed to read number of categories from Custom DB File.");
    return KX_ERROR_READ_FILE;
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  list->m_entries = KxCallocO((size_t)count + 1, sizeof(KxCategoryEntry));
  if (list->m_entries == NULL) {
    KX_TRACE_ERROR("KxCategoryListLoadCustom: KxCalloc failed during Category Entry allocation.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  list->m_size = count;
  for (uint32_t i = 1; i <= count; ++i) {
    KX_ERROR_CODE rc = KxCategoryListLoadCustomCategoryEntry(file, &list->m_entries[i]);
    /* Entries read so far stay in the list, and m_size already covers the whole zeroed array, so
       KxCategoryListDestroy can release them. */
    if (rc != 0) return rc;
  }
  return KX_ERROR_SUCCESS;
}
