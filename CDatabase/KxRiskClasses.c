/*
 * Reads the risk class section of a database into a tree of classes, each with texts per language
 * and category numbers, and can write that tree as XML. KxRiskClassesLoad opens the section, and
 * the readers below it walk it strictly forward, each level calling the next and passing the first
 * error up. Counts are checked against the bytes left before memory is allocated for them. A
 * failed load leaves a partial tree, so the structure must be initialised before loading and
 * destroyed afterwards in either case.
 */
#include "KxRiskClasses.h"

#include <string.h>

#include "KxFile.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxXmlLog.h"

enum { kSection = 262, kClassType = 3501 };

/* The zero counts and null pointers set here are what lets KxRiskClassesDestroy run on a structure
   that was never loaded. */
void KxRiskClassesInit(KxRiskClasses* self) {
  if (self != NULL) memset(self, 0, sizeof *self);
}

/* A u16 length and that many bytes into a new terminated text. */
static KX_ERROR_CODE ReadText(KxFilePointer* p, uint16_t* length, char** text, const char* lengthMessage,
                              const char* allocMessage, const char* readMessage) {
  if (KxFilePointerReadUShort(p, length) != 0 || *length > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionEntry: %s", lengthMessage);
    return KX_ERROR_DB_POINTER_READ;
  }
  /* The extra zeroed byte terminates the text, also when reading stops halfway. A length of 0
     gives an empty string, not a null pointer. The text belongs to the caller's record from here
     on, so the failure paths below do not free it. */
  if ((*text = (char*)KxCallocO((size_t)*length + 1, 1)) == NULL) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionEntry: %s", allocMessage);
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint16_t i = 0; i < *length; ++i)
    if (KxFilePointerReadUChar(p, (uint8_t*)&(*text)[i]) != 0) {
      KX_TRACE_ERROR("KxRiskClassesReadDescriptionEntry: %s", readMessage);
      return KX_ERROR_DB_POINTER_READ;
    }
  return KX_ERROR_SUCCESS;
}

/* Reads a language number, then the name and the description, each with its length in front. Three
   u16 fields are the least a record can hold, which gives the six bytes ReadClass counts with. If
   the name fails the description is not tried, because its position is unknown. */
static KX_ERROR_CODE ReadDescription(KxRiskClassDescription* d, KxFilePointer* p) {
  if (KxFilePointerReadUShort(p, &d->m_languageID) != 0) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionEntry: Failed to read description language ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KX_ERROR_CODE rc = ReadText(p, &d->m_nameLength, &d->m_name, "Failed to read description name length.",
                              "KxMalloc failed during name field allocation.", "Failed to read description name.");
  if (rc != KX_ERROR_SUCCESS) return rc;
  KxTraceDebug("KxRiskClassesReadDescriptionEntry: Risk Class Name: %s.", d->m_name);
  rc = ReadText(p, &d->m_descriptionLength, &d->m_description, "Failed to read description length.",
                "KxMalloc failed during description field allocation.", "Failed to read description.");
  if (rc == KX_ERROR_SUCCESS) KxTraceDebug("KxRiskClassesReadDescriptionEntry: Risk Class Description: %s.", d->m_description);
  return rc;
}

/* The order is fixed by the section: class number, description count, descriptions, category
   count, categories. Memory is attached to the class as soon as it is allocated, so
   KxRiskClassesDestroy can release it after an error at any step. */
static KX_ERROR_CODE ReadClass(KxRiskClass* c, KxFilePointer* p) {
  if (KxFilePointerReadUShort(p, &c->m_id) != 0) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionList: Failed to read risk class ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxRiskClassesReadDescriptionList: Risk Class ID: %d.", c->m_id);
  /* A description record takes at least six bytes. */
  if (KxFilePointerReadExtValue(p, &c->m_descriptionSize) != 0 ||
      (uint64_t)c->m_descriptionSize * 6 > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionList: Failed to read risk class description size.");
    /* The count is reset because no array exists for it; loops over the descriptions rely on count
       and array agreeing. */
    c->m_descriptionSize = 0;
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxRiskClassesReadDescriptionList: Risk Class Description List Count Extended: %u.", c->m_descriptionSize);
  /* A count of zero is valid and leaves the array null. The array is zeroed, so descriptions not
     reached after an error have null texts. */
  if (c->m_descriptionSize > 0 &&
      (c->m_descriptions = (KxRiskClassDescription*)KxCallocO(c->m_descriptionSize, sizeof *c->m_descriptions)) == NULL) {
    KX_TRACE_ERROR("KxRiskClassesReadDescriptionList: KxMalloc failed during description field allocation.");
    c->m_descriptionSize = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; i < c->m_descriptionSize; ++i) {
    KX_ERROR_CODE rc = ReadDescription(&c->m_descriptions[i], p);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxRiskClassesReadDescriptionList: KxRiskClassesReadDescriptionEntry failed.");
      KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: KxRiskClassesReadDescriptionList failed.");
      return rc;
    }
  }
  /* Each category takes two bytes. The product is formed in 64 bits because 0x80000000 doubled
     would wrap to 0 in 32 bits and pass the check. */
  if (KxFilePointerReadExtValue(p, &c->m_categorySize) != 0 ||
      (uint64_t)c->m_categorySize * 2 > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxRiskClassesReadCategoryList: Failed to read risk class number of categories.");
    c->m_categorySize = 0;
    KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: KxRiskClassesReadCategoryList failed.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (c->m_categorySize > 0 && (c->m_categories = (uint16_t*)KxCallocO(c->m_categorySize, 2)) == NULL) {
    KX_TRACE_ERROR("KxRiskClassesReadCategoryList: KxMalloc failed during category field allocation.");
    c->m_categorySize = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; i < c->m_categorySize; ++i) {
    if (KxFilePointerReadUShort(p, &c->m_categories[i]) != 0) {
      KX_TRACE_ERROR("KxRiskClassesReadCategoryList: Failed to read risk class category.");
      return KX_ERROR_DB_POINTER_READ;
    }
    KxTraceDebug("KxRiskClassesReadCategoryList: Category[%u]: %d.", i, c->m_categories[i]);
  }
  return KX_ERROR_SUCCESS;
}

/* An entry is a type, a size and its data. A class is read by its own counts, and its size is only
   traced; for other types the size is used to step over the data. */
static KX_ERROR_CODE ReadEntry(KxRiskClass* c, KxFilePointer* p) {
  uint16_t type = 0;
  uint32_t size = 0;
  if (KxFilePointerReadUShort(p, &type) != 0) {
    KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: Failed to read risk class type.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxRiskClassesReadValueClassEntry: Risk Class Type: %d.", type);
  if (KxFilePointerReadExtValue(p, &size) != 0) {
    KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: Failed to read data size.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxRiskClassesReadValueClassEntry: Data Size/Size Extended: %u.", size);
  if (type == kClassType) return ReadClass(c, p);
  if (size > KxFilePointerBytesLeft(p) || KxFilePointerIncrement(p, size) != 0) {
    KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: KxFilePointerIncrement failed.");
    return KX_ERROR_DB_POINTER_INCREMENT;
  }
  KX_TRACE_ERROR("KxRiskClassesReadValueClassEntry: Unknown risk class type.");
  /* An unknown type is traced but does not end the load, so the entries after it are still read.
     Its slot stays zeroed and still counts in m_size. */
  return KX_ERROR_SUCCESS;
}

/* Expects an initialised, empty structure, since the array pointer is overwritten without freeing
   an older one. The file pointer must stand at the entry count and remains the caller's to
   destroy. */
KX_ERROR_CODE KxRiskClassesReadSection(KxRiskClasses* self, KxFilePointer* p) {
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* An entry record takes at least three bytes. */
  if (KxFilePointerReadExtValue(p, &self->m_size) != 0 || (uint64_t)self->m_size * 3 > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxRiskClassesLoad: Failed to read risk class size.");
    /* With 10 bytes left, a count of 4 needs at least 12 and is refused here; a count of 3 goes
       on. */
    self->m_size = 0;
    rc = KX_ERROR_DB_POINTER_READ;
  } else {
    KxTraceDebug("KxRiskClassesLoad: Risk Class List Count/Count Extended: %u.", self->m_size);
    if (self->m_size > 0 && (self->m_data = (KxRiskClass*)KxCallocO(self->m_size, sizeof *self->m_data)) == NULL) {
      KX_TRACE_ERROR("KxRiskClassesLoad: KxMalloc failed during Risk Class allocation.");
      self->m_size = 0;
      rc = KX_ERROR_FAILED_ALLOCATION;
    }
  }
  /* Stops at the first error but keeps the full count. If the third of five entries fails, the
     last two are still zeroed, so destroying all five works. */
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < self->m_size; ++i)
    if ((rc = ReadEntry(&self->m_data[i], p)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxRiskClassesLoad: KxRiskClassesReadValueClassEntry failed.");
  return rc;
}

KX_ERROR_CODE KxRiskClassesLoad(KxRiskClasses* self, KxDatabaseHandle* handle) {
  if (handle == NULL) {
    KX_TRACE_ERROR("KxRiskClassesLoad: Null pointer passed for hdb.");
    return KX_ERROR_NULL_POINTER;
  }
  KxFilePointer* p = NULL;
  /* A negative result is an error code with its sign turned; 1 and 2 both end as a missing header
     but with different traces, and 3 is a failed seek. The section is read only past these checks. */
  int found =
      KxSectionPointerOpenSection(handle, "KxRiskClassesLoad", "Failed to initialize database pointer.", kSection, &p);
  if (found < 0) return (KX_ERROR_CODE)-found;
  if (found == 1 || found == 2) {
    KX_TRACE_ERROR(found == 1 ? "KxRiskClassesLoad: Risk Class header not found in database."
                              : "KxRiskClassesLoad: Failed to get Risk Class header from database.");
    return KX_ERROR_RISK_CLASS_HEADER_NOT_FOUND;
  }
  if (found == 3) {
    KX_TRACE_ERROR("KxRiskClassesLoad: KxFilePointerSeek failed.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  KX_ERROR_CODE rc = KxRiskClassesReadSection(self, p);
  /* Runs whether or not the read succeeded. The tree holds copies of the numbers and texts, so it
     does not need the pointer any more. */
  KxFilePointerDestroy(p);
  return rc;
}

/* Every step depends on ok, so the first failed write stops all later output for the class and is
   reported to the caller as 0. */
static int WriteClass(KxFile* f, const KxRiskClass* c) {
  int ok = KxXmlLine(f, "\t<kx:RiskClass>\n") && KxXmlLine(f, "\t\t<kx:ID>%d</kx:ID>\n", c->m_id) &&
           KxXmlLine(f, "\t\t<kx:CategoryIDs>\n");
  for (uint32_t i = 0; ok && i < c->m_categorySize; ++i)
    ok = KxXmlLine(f, "\t\t\t<kx:CategoryID>%u</kx:CategoryID>\n", c->m_categories[i]);
  ok = ok && KxXmlLine(f, "\t\t</kx:CategoryIDs>\n") && KxXmlLine(f, "\t\t<kx:LanguageList>\n");
  for (uint32_t i = 0; ok && i < c->m_descriptionSize; ++i) {
    const KxRiskClassDescription* d = &c->m_descriptions[i];
    /* An empty description is handed to KxXmlElement as null, the same as one that was never read;
       the name is passed as it is. */
    const char* text = d->m_description != NULL && d->m_description[0] != '\0' ? d->m_description : NULL;
    ok = KxXmlLine(f, "\t\t\t<kx:Language>\n") &&
         KxXmlLine(f, "\t\t\t\t<kx:LanguageID>%d</kx:LanguageID>\n", d->m_languageID) &&
         KxXmlElement(f, "\t\t\t\t<kx:Name>", d->m_name, "</kx:Name>\n") &&
         KxXmlElement(f, "\t\t\t\t<kx:Description>", text, "</kx:Description>\n") &&
         KxXmlLine(f, "\t\t\t</kx:Language>\n");
  }
  return ok && KxXmlLine(f, "\t\t</kx:LanguageList>\n") && KxXmlLine(f, "\t</kx:RiskClass>\n");
}

/* A null file name takes the same path as a failed open. When writing fails, the part already
   written stays on disk. */
KX_ERROR_CODE KxRiskClassesSaveLogDataToFile(const KxRiskClasses* self, const char* filename) {
  KxFile f;
  KxFileInit(&f);
  KX_ERROR_CODE rc = filename != NULL ? KxFileOpen(&f, filename, "w") : KX_ERROR_NULL_POINTER;
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxRiskClassesSaveLogDataToFile: Failed to open file %s.", filename ? filename : "");
    KxFileDestroy(&f);
    return rc;
  }
  int ok = KxXmlLine(&f, "<kx:RiskClasses>\n");
  for (uint32_t i = 0; ok && i < self->m_size; ++i) ok = WriteClass(&f, &self->m_data[i]);
  ok = ok && KxXmlLine(&f, "</kx:RiskClasses>\n");
  /* The file is closed even when a write has failed, and a failed close is itself reported as a
     write error. */
  if (KxFileClose(&f) != 0) ok = 0;
  KxFileDestroy(&f);
  if (!ok) {
    KX_TRACE_ERROR("KxRiskClassesSaveLogDataToFile: Failed to write to file.");
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Walks the tree by its counts but checks each array pointer first, so partly loaded classes are
   handled. Texts that were never read are passed to KxFreeO as null. Clearing the structure at the
   end makes a second call do nothing and leaves it ready for another load. */
void KxRiskClassesDestroy(KxRiskClasses* self) {
  if (self == NULL) return;
  for (uint32_t i = 0; self->m_data != NULL && i < self->m_size; ++i) {
    KxRiskClass* c = &self->m_data[i];
    for (uint32_t k = 0; c->m_descriptions != NULL && k < c->m_descriptionSize; ++k) {
      KxFreeO(c->m_descriptions[k].m_name);
      KxFreeO(c->m_descriptions[k].m_description);
    }
    KxFreeO(c->m_descriptions);
    KxFreeO(c->m_categories);
  }
  KxFreeO(self->m_data);
  memset(self, 0, sizeof *self);
}
