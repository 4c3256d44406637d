/*
 * Reads the protocol category section of the database into nested arrays and can write them out
 * again as XML. A category holds names in several languages and a list of protocol blocks, each
 * with its own names, ports and hosts. The readers share one file pointer and consume it strictly
 * in file order, so a reader that fails ends the whole load. What was read up to then stays in the
 * structure, and KxProtocolCategoriesDestroy releases it. That works because arrays are allocated
 * zeroed and a count is reset to 0 when its array could not be made.
 */
#include "KxProtocolCategories.h"

#include <string.h>

#include "KxFile.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxXmlLog.h"

/* Tagged compares the two type values with the tag in front of each record; kSection selects the
   section to open. */
enum { kSection = 263, kCategoryType = 2989, kBlockType = 257 };

/* Must run before the first load: the readers fill in pointers without freeing old ones, and
   Destroy relies on null pointers for whatever was not reached. */
void KxProtocolCategoriesInit(KxProtocolCategories* self) {
  if (self != NULL) memset(self, 0, sizeof *self);
}

/* A count read from the file, bounded by the bytes left for `unit`-byte
 * elements; 0 when it cannot be read or cannot fit. */
static int ReadCount(KxFilePointer* p, uint32_t unit, uint32_t* count) {
  /* The product is formed in 64 bits: a count of 0x40000000 with 4-byte elements would wrap to 0
     in 32 bits and pass. On failure *count may already hold the rejected value, which is why the
     callers set it to 0. */
  return KxFilePointerReadExtValue(p, count) == 0 && (uint64_t)*count * unit <= KxFilePointerBytesLeft(p);
}

/* Reads language ID, length and then the bytes. A failure after the allocation leaves the buffer
   attached to name, to be released with the whole structure. */
static KX_ERROR_CODE LoadName(KxProtocolName* name, KxFilePointer* p) {
  if (KxFilePointerReadUShort(p, &name->m_languageID) != 0) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoadProtocolName: Failed to read name language ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesLoadProtocolName: Protocol Category Language ID: %d.", name->m_languageID);
  /* The length is held against the bytes left before anything is allocated for it. */
  if (KxFilePointerReadUShort(p, &name->m_nameLength) != 0 || name->m_nameLength > KxFilePointerBytesLeft(p)) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoadProtocolName: Failed to read name length.");
    return KX_ERROR_DB_POINTER_READ;
  }
  /* The extra zero byte terminates the name, which the file stores by length only; the trace and
     the XML writer use it as a C string. */
  name->m_name = (char*)KxCallocO((size_t)name->m_nameLength + 1, 1);
  if (name->m_name == NULL) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoadProtocolName: KxCalloc failed during name field allocation.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint16_t i = 0; i < name->m_nameLength; ++i)
    if (KxFilePointerReadUChar(p, (uint8_t*)&name->m_name[i]) != 0) {
      KX_TRACE_ERROR("KxProtocolCategoriesLoadProtocolName: Failed to read name.");
      return KX_ERROR_DB_POINTER_READ;
    }
  KxTraceDebug("KxProtocolCategoriesLoadProtocolName: Protocol Category Name: %s.", name->m_name);
  return KX_ERROR_SUCCESS;
}

/* A name list: count, zeroed array, names. `who` names the reader. */
static KX_ERROR_CODE LoadNames(KxFilePointer* p, uint32_t* size, KxProtocolName** list, const char* who,
                               const char* countMessage, const char* arrayMessage) {
  /* A name takes at least four bytes, two for the language ID and two for the length, even when
     its text is empty. */
  if (!ReadCount(p, 4, size)) {
    KX_TRACE_ERROR("%s: %s", who, countMessage);
    *size = 0;
    return KX_ERROR_DB_POINTER_READ;
  }
  /* An empty list is valid and leaves *list null. */
  if (*size == 0) return KX_ERROR_SUCCESS;
  *list = (KxProtocolName*)KxCallocO(*size, sizeof **list);
  if (*list == NULL) {
    KX_TRACE_ERROR("%s: %s", who, arrayMessage);
    *size = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* When a name fails, *size still gives the full count; the entries not reached are zeroed, so
     their name pointers are null. */
  for (uint32_t i = 0; i < *size; ++i) {
    KX_ERROR_CODE rc = LoadName(&(*list)[i], p);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("%s: KxProtocolCategoriesLoadProtocolName failed.", who);
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Reads one block in the order the file stores it: protocol ID, names, ports, hosts. Each list is
   a count followed by its elements, and the count is checked against the bytes left before its
   array is allocated. */
static KX_ERROR_CODE LoadBlockData(KxProtocolBlock* b, KxFilePointer* p) {
  static const char who[] = "KxProtocolCategoriesLoadBlockProtocolListData";
  if (KxFilePointerReadUShort(p, &b->m_protocolID) != 0) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoadBlockProtocolListData: Failed to read protocol ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesLoadBlockProtocolListData: Block Protocol ID: %d.", b->m_protocolID);
  KX_ERROR_CODE rc =
      LoadNames(p, &b->m_nameListSize, &b->m_nameList, "KxProtocolCategoriesReadBlockProtocolNameList",
                "Failed to read name list size.", "KxCalloc failed during Block Protocol Name List Array allocation.");
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: KxProtocolCategoriesReadBlockProtocolNameList failed.", who);
    return rc;
  }
  if (!ReadCount(p, 2, &b->m_portListSize)) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadPortList: Failed to read port list size.");
    b->m_portListSize = 0;
    KX_TRACE_ERROR("%s: KxProtocolCategoriesReadPortList failed.", who);
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesReadPortList: Block Protocol Port List Size: %u.", b->m_portListSize);
  /* An empty list gets no array. If the allocation fails, the count goes back to 0 so that no
     later loop indexes a null array. */
  if (b->m_portListSize > 0 && (b->m_portList = (uint16_t*)KxCallocO(b->m_portListSize, 2)) == NULL) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadPortList: KxCalloc failed during Block Protocol Port List Array allocation.");
    b->m_portListSize = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; i < b->m_portListSize; ++i)
    if (KxFilePointerReadUShort(p, &b->m_portList[i]) != 0) {
      KX_TRACE_ERROR("KxProtocolCategoriesReadPortList: Failed to read port.");
      return KX_ERROR_DB_POINTER_READ;
    }
  if (!ReadCount(p, 4, &b->m_hostListSize)) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadHostList: Failed to read host list size.");
    b->m_hostListSize = 0;
    KX_TRACE_ERROR("%s: KxProtocolCategoriesReadHostList failed.", who);
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesReadHostList: Block Protocol Host List Size: %u.", b->m_hostListSize);
  if (b->m_hostListSize > 0 && (b->m_hostList = (uint32_t*)KxCallocO(b->m_hostListSize, 4)) == NULL) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadHostList: KxCalloc failed during Block Protocol Host List Array allocation.");
    b->m_hostListSize = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* Each host is one 32-bit value, which WriteCategory prints as a dotted address. */
  for (uint32_t i = 0; i < b->m_hostListSize; ++i)
    if (KxFilePointerReadULong(p, &b->m_hostList[i]) != 0) {
      KX_TRACE_ERROR("KxProtocolCategoriesReadHostList: Failed to read host.");
      return KX_ERROR_DB_POINTER_READ;
    }
  return KX_ERROR_SUCCESS;
}

/* A tagged record: the data of `wanted`, or a skip by its size. */
static KX_ERROR_CODE Tagged(KxFilePointer* p, uint16_t wanted, const char* who, const char* unknown, int* take) {
  /* On success *take tells the caller which case it got: 1 means the pointer stands at the data of
     a wanted record, 0 means a record of another type has been skipped and there is nothing to
     read. */
  uint16_t type = 0;
  uint32_t size = 0;
  *take = 0;
  if (KxFilePointerReadUShort(p, &type) != 0) {
    KX_TRACE_ERROR("%s: Failed to read %s type.", who, wanted == kCategoryType ? "category" : "block");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (KxFilePointerReadExtValue(p, &size) != 0) {
    KX_TRACE_ERROR("%s: Failed to read data size.", who);
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("%s: type %d, size %u.", who, type, size);
  /* The stored size is not used for a wanted record; its reader advances by the fields it
     consumes. */
  if (type == wanted) {
    *take = 1;
    return KX_ERROR_SUCCESS;
  }
  /* The size is checked before the move so that a skip cannot run beyond the section's remaining
     bytes. An unknown type is traced but still returns success, so one such record does not end
     the load. */
  if (size > KxFilePointerBytesLeft(p) || KxFilePointerIncrement(p, size) != 0) {
    KX_TRACE_ERROR("%s: KxFilePointerIncrement failed.", who);
    return KX_ERROR_DB_POINTER_INCREMENT;
  }
  KX_TRACE_ERROR("%s: %s", who, unknown);
  return KX_ERROR_SUCCESS;
}

/* Fills one zeroed entry from one tagged record. A record of another type keeps its entry, all
   zero and still counted, so positions in the array follow the records in the file. */
static KX_ERROR_CODE LoadCategory(KxProtocolCategoryData* c, KxFilePointer* p) {
  int take = 0;
  KX_ERROR_CODE rc = Tagged(p, kCategoryType, "KxProtocolCategoriesRead", "Unknown protocol type.", &take);
  if (rc != KX_ERROR_SUCCESS || !take) return rc;
  if (KxFilePointerReadUShort(p, &c->m_category) != 0) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadCategoryData: Failed to read protocol category ID.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesReadCategoryData: Protocol Category ID: %d.", c->m_category);
  rc = LoadNames(p, &c->m_nameListSize, &c->m_nameList, "KxProtocolCategoriesReadCategoryNameList",
                 "Failed to read name list size.", "KxCalloc failed during Protocol Category Name List Array allocation.");
  /* The names read so far stay attached to the category; nothing is undone here. */
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadCategoryData: KxProtocolCategoriesReadCategoryNameList failed.");
    return rc;
  }
  /* A block record takes at least three bytes. */
  if (!ReadCount(p, 3, &c->m_blockListSize)) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadBlockProtocolList: Failed to read block list size.");
    c->m_blockListSize = 0;
    return KX_ERROR_DB_POINTER_READ;
  }
  KxTraceDebug("KxProtocolCategoriesReadBlockProtocolList: Block Protocol List Count: %u.", c->m_blockListSize);
  if (c->m_blockListSize == 0) return KX_ERROR_SUCCESS;
  c->m_blockList = (KxProtocolBlock*)KxCallocO(c->m_blockListSize, sizeof *c->m_blockList);
  /* Resetting the count matters to WriteCategory, which goes by m_blockListSize alone and does not
     test the pointer. */
  if (c->m_blockList == NULL) {
    KX_TRACE_ERROR("KxProtocolCategoriesReadBlockProtocolList: KxCalloc failed during Block Protocol List Array allocation.");
    c->m_blockListSize = 0;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; i < c->m_blockListSize; ++i) {
    rc = Tagged(p, kBlockType, "KxProtocolCategoriesLoadBlockProtocolList", "Unknown protocol block type.", &take);
    /* A skipped record also returns success, so take must be tested too; otherwise the block
       reader would consume the start of the next record. */
    if (rc == KX_ERROR_SUCCESS && take && (rc = LoadBlockData(&c->m_blockList[i], p)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxProtocolCategoriesLoadBlockProtocolList: KxProtocolCategoriesLoadBlockProtocolListData failed.");
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxProtocolCategoriesReadBlockProtocolList: KxProtocolCategoriesLoadBlockProtocolList failed.");
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Expects p at the start of the section data and self freshly initialized, since m_data is
   overwritten without being freed. After an error, self may hold a partial load that still needs
   Destroy. */
KX_ERROR_CODE KxProtocolCategoriesReadSection(KxProtocolCategories* self, KxFilePointer* p) {
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* An entry record takes at least three bytes. */
  if (!ReadCount(p, 3, &self->m_size)) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoad: Failed to read protocol category count.");
    self->m_size = 0;
    rc = KX_ERROR_DB_POINTER_READ;
  } else {
    KxTraceDebug("KxProtocolCategoriesLoad: Protocol Category List Count / Count Extended: %u.", self->m_size);
    if (self->m_size > 0 && (self->m_data = (KxProtocolCategoryData*)KxCallocO(self->m_size, sizeof *self->m_data)) == NULL) {
      KX_TRACE_ERROR("KxProtocolCategoriesLoad: KxCalloc failed during Protocol Category Data allocation.");
      self->m_size = 0;
      rc = KX_ERROR_FAILED_ALLOCATION;
    }
  }
  /* The loop condition tests rc, so an error from the count or the allocation above also skips it. */
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < self->m_size; ++i)
    if ((rc = LoadCategory(&self->m_data[i], p)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxProtocolCategoriesLoad: KxProtocolCategoriesRead failed.");
  return rc;
}

/* Opens the section, lets KxProtocolCategoriesReadSection do the reading and maps the outcome of
   opening to this module's error codes. */
KX_ERROR_CODE KxProtocolCategoriesLoad(KxProtocolCategories* self, KxDatabaseHandle* handle) {
  if (handle == NULL) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoad: Null pointer passed for hdb.");
    return KX_ERROR_NULL_POINTER;
  }
  KxFilePointer* p = NULL;
  int found = KxSectionPointerOpenSection(handle, "KxProtocolCategoriesLoad", "Failed to initialize database pointer.",
                                          kSection, &p);
  /* A negative result carries an error code with its sign flipped. The values 1 to 3 are handled
     one by one below, and with anything else p is used for reading. */
  if (found < 0) return (KX_ERROR_CODE)-found;
  if (found == 1 || found == 2) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoad: Failed to get Protocol Categories header from database.");
    return KX_ERROR_PROTOCOL_CATEGORY_HEADER_NOT_FOUND;
  }
  if (found == 3) {
    KX_TRACE_ERROR("KxProtocolCategoriesLoad: KxFilePointerSeek failed.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  /* The result is kept so that the file pointer is destroyed after a failed read as well. */
  KX_ERROR_CODE rc = KxProtocolCategoriesReadSection(self, p);
  KxFilePointerDestroy(p);
  return rc;
}

/* Serves both categories and blocks; indent sets the nesting depth and tag the element that holds
   the name. Returns 0 as soon as one write fails. */
static int WriteNames(KxFile* f, const KxProtocolName* names, uint32_t n, const char* indent, const char* tag) {
  int ok = 1;
  for (uint32_t i = 0; ok && i < n; ++i) {
    char open[64], close[64];
    /* The longest opening text used here, four tabs and the CategoryName tag, is far below 64
       characters; a longer tag or deeper indent must still fit. */
    snprintf(open, sizeof open, "%s\t<kx:%s>", indent, tag);
    snprintf(close, sizeof close, "</kx:%s>\n", tag);
    ok = KxXmlLine(f, "%s<kx:Language>\n", indent) &&
         KxXmlLine(f, "%s\t<kx:LanguageID>%d</kx:LanguageID>\n", indent, names[i].m_languageID) &&
         KxXmlElement(f, open, names[i].m_name, close);
    /* The first letter tells the two tags in use apart: Name gets an empty Description,
       CategoryName does not. A new tag starting with N would get one too. */
    if (ok && tag[0] == 'N') ok = KxXmlLine(f, "%s\t<kx:Description></kx:Description>\n", indent);
    ok = ok && KxXmlLine(f, "%s</kx:Language>\n", indent);
  }
  return ok;
}

/* Every write hangs on ok, so after the first failure the remaining calls and loops are skipped
   and 0 is returned. */
static int WriteCategory(KxFile* f, const KxProtocolCategoryData* c) {
  int ok = KxXmlLine(f, "\t<kx:ProtocolCategory>\n") &&
           KxXmlLine(f, "\t\t<kx:CategoryNumber>%d</kx:CategoryNumber>\n", c->m_category) &&
           KxXmlLine(f, "\t\t<kx:LanguageList>\n") && WriteNames(f, c->m_nameList, c->m_nameListSize, "\t\t\t", "CategoryName") &&
           KxXmlLine(f, "\t\t</kx:LanguageList>\n") && KxXmlLine(f, "\t\t<kx:ProtocolList>\n");
  for (uint32_t i = 0; ok && i < c->m_blockListSize; ++i) {
    const KxProtocolBlock* b = &c->m_blockList[i];
    ok = KxXmlLine(f, "\t\t\t<kx:Protocol>\n") && KxXmlLine(f, "\t\t\t\t<kx:Type>Kestrion</kx:Type>\n") &&
         KxXmlLine(f, "\t\t\t\t<kx:ProtocolNumber>%d</kx:ProtocolNumber>\n", b->m_protocolID) &&
         KxXmlLine(f, "\t\t\t\t<kx:Ports>\n");
    for (uint32_t k = 0; ok && k < b->m_portListSize; ++k)
      ok = KxXmlLine(f, "\t\t\t\t\t<kx:Port>%u</kx:Port>\n", b->m_portList[k]);
    ok = ok && KxXmlLine(f, "\t\t\t\t</kx:Ports>\n") && KxXmlLine(f, "\t\t\t\t<kx:Hosts>\n");
    for (uint32_t k = 0; ok && k < b->m_hostListSize; ++k) {
      /* The highest byte is printed first, so 0x0A000001 becomes 10.0.0.1. */
      uint32_t h = b->m_hostList[k];
      ok = KxXmlLine(f, "\t\t\t\t\t<kx:Host>%u.%u.%u.%u</kx:Host>\n", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
    }
    ok = ok && KxXmlLine(f, "\t\t\t\t</kx:Hosts>\n") && KxXmlLine(f, "\t\t\t\t<kx:LanguageList>\n") &&
         WriteNames(f, b->m_nameList, b->m_nameListSize, "\t\t\t\t\t", "Name") &&
         KxXmlLine(f, "\t\t\t\t</kx:LanguageList>\n") && KxXmlLine(f, "\t\t\t</kx:Protocol>\n");
  }
  return ok && KxXmlLine(f, "\t\t</kx:ProtocolList>\n") && KxXmlLine(f, "\t</kx:ProtocolCategory>\n");
}

KX_ERROR_CODE KxProtocolCategoriesSaveLogDataToFile(const KxProtocolCategories* self, const char* filename) {
  KxFile f;
  KxFileInit(&f);
  /* A null filename is turned into an error code here, and the shared failure branch then traces
     an empty name instead of passing null to the format. */
  KX_ERROR_CODE rc = filename != NULL ? KxFileOpen(&f, filename, "w") : KX_ERROR_NULL_POINTER;
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxProtocolCategoriesSaveLogDataToFile: Failed to open file %s.", filename ? filename : "");
    KxFileDestroy(&f);
    return rc;
  }
  int ok = KxXmlLine(&f, "<kx:Protocols>\n");
  for (uint32_t i = 0; ok && i < self->m_size; ++i) ok = WriteCategory(&f, &self->m_data[i]);
  ok = ok && KxXmlLine(&f, "</kx:Protocols>\n");
  /* A failed close counts as a failed write, because buffered output may reach the file only at
     that point. The close runs even when a line has already failed. */
  if (KxFileClose(&f) != 0) ok = 0;
  KxFileDestroy(&f);
  if (!ok) {
    KX_TRACE_ERROR("KxProtocolCategoriesSaveLogDataToFile: Failed to write to file.");
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Takes a null list, as an empty or never-read one has, and then skips the loop that would index
   it. */
static void DestroyNames(KxProtocolName* names, uint32_t n) {
  for (uint32_t i = 0; names != NULL && i < n; ++i) KxFreeO(names[i].m_name);
  KxFreeO(names);
}

/* Frees from the inside out, because each array holds the only pointers to the ones below it. It
   also handles a partial load, where the entries not reached are zeroed. */
void KxProtocolCategoriesDestroy(KxProtocolCategories* self) {
  if (self == NULL) return;
  for (uint32_t i = 0; self->m_data != NULL && i < self->m_size; ++i) {
    KxProtocolCategoryData* c = &self->m_data[i];
    for (uint32_t k = 0; c->m_blockList != NULL && k < c->m_blockListSize; ++k) {
      KxProtocolBlock* b = &c->m_blockList[k];
      DestroyNames(b->m_nameList, b->m_nameListSize);
      KxFreeO(b->m_portList);
      KxFreeO(b->m_hostList);
    }
    KxFreeO(c->m_blockList);
    DestroyNames(c->m_nameList, c->m_nameListSize);
  }
  KxFreeO(self->m_data);
  /* Clears the freed pointers and counts, so a second call finds nothing to free and the structure
     can be loaded again. */
  memset(self, 0, sizeof *self);
}
