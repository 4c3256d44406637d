/*
 * Drives the three index builds of a version-7 database and puts its entry points into the
 * function table. Create either runs Build or keeps the existing files, then loads the site, host
 * and IP indexes. Build starts the three builds, sends both site lists through them, ends the
 * collecting with StopBuild and lets each build sort and save. The builds share one file pointer,
 * so the order in which they read a record has to follow the layout of the database.
 */
#include "KxIndexBuilderV7.h"

#include <string.h>

#include "KxDatabaseHeader.h"
#include "KxDatabaseV7Lookup.h"
#include "KxFilePointer.h"
#include "KxTrace.h"

/* Two-byte marks in front of the two halves of a site record. They are compared on each record, so
   a reader that has lost its place is noticed at the next mark. */
enum { kHostMarker = 0x7AC0, kSiteMarker = 0xBE11 };

static KxSiteIndexEntry* SiteFind(KxSiteIndex* index, uint32_t offset) { return KxSiteIndexV7Find(index, offset); }

void KxIndexBuilderV7FillFunctions(KxDBDataFunctions* row) {
  row->m_indexCreate = KxIndexBuilderV7Create;
  row->m_indexValidate = KxIndexBuilderV7ValidateFiles;
  row->m_indexRemoveIndexFiles = KxIndexBuilderV7RemoveIndexFiles;
  row->m_hostIndexInit = KxHostIndexV7Init;
  row->m_hostIndexDestroy = KxHostIndexV7Destroy;
  row->m_hostIndexStat = KxHostIndexV7Stat;
  row->m_siteIndexInit = KxSiteIndexV7Init;
  row->m_siteIndexDestroy = KxSiteIndexV7Destroy;
  row->m_siteIndexFind = SiteFind;
  row->m_ipIndexInit = KxIPIndexV7Init;
  row->m_ipIndexDestroy = KxIPIndexV7Destroy;
  row->m_ipIndexFind = KxIPIndexV7Find;
  row->m_lookupNoLock = KxDatabaseV7LookupNoLock;
}

/* Places *pointer at the start of one site list. The pointer is created on the first call and
   moved on the second; it belongs to the caller, who destroys it after a failure too. A header
   entry that is absent and a lookup that failed (-1) get the same error code and differ only in
   the trace. */
KX_ERROR_CODE KxIndexBuilderV7SetupDbPtr(KxDatabaseData* data, KxFileHandle* file, KxFilePointer** pointer,
                                         uint16_t type) {
  uint32_t offset = 0, length = 0;
  int found = KxDatabaseGetHeaderEntry(data, file, type, &offset, &length);
  if (found == -1) {
    KX_TRACE_ERROR("KxIndexBuilderV7SetupDbPtr: KxDatabaseGetHeaderEntry failed.");
    return KX_ERROR_SITE_NOT_FOUND;
  }
  if (found != 0) {
    /* The second list is optional, so its absence leaves no trace message. */
    if (type != KX_SITE_LIST_71) KX_TRACE_ERROR("KxIndexBuilderV7SetupDbPtr: Sitelist header not found.");
    return KX_ERROR_SITE_NOT_FOUND;
  }
  if (*pointer == NULL && (*pointer = KxFilePointerInit(file, 0, NULL)) == NULL) {
    KX_TRACE_ERROR("KxIndexBuilderV7SetupDbPtr: Failed to obtain database file.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  if (KxFilePointerSeek(*pointer, offset) != 0) {
    KX_TRACE_ERROR("KxIndexBuilderV7SetupDbPtr: KxFilePointerSeek failed.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  return KX_ERROR_SUCCESS;
}

/* Reads one list: a count, then for each site a host mark, the addresses and names, a site mark,
   the section size and the site section. The offset of the site section is known only after the
   addresses and names have been read, so the IP and host builds first take these in and get the
   offset later through their FinishHost calls. */
KX_ERROR_CODE KxIndexBuilderV7ProcessSiteList(KxFilePointer* p, KxIPIndexV7BuildData* ip,
                                              KxHostIndexV7BuildData* host, KxSiteIndexV7BuildData* site) {
  uint32_t sites = 0;
  if (KxFilePointerReadULong(p, &sites) != 0) {
    KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to read number of sites from database file.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < sites; ++i) {
    uint16_t marker = 0;
    uint32_t size = 0;
    KX_ERROR_CODE rc;
    if (KxFilePointerReadUShort(p, &marker) != 0) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to read host section marker.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (marker != kHostMarker) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Invalid host section marker.");
      return KX_ERROR_FILE_FORMAT;
    }
    if ((rc = KxIPIndexV7ProcessHost(ip, p)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to process host section for IP index.");
      return rc;
    }
    /* Both calls advance the same pointer: the host build starts where the IP build stopped, so
       the two cannot be swapped. */
    if ((rc = KxHostIndexV7ProcessHost(host, p)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to process host section for Host index.");
      return rc;
    }
    if (KxFilePointerReadUShort(p, &marker) != 0) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to read site section marker.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (marker != kSiteMarker) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Invalid site section marker.");
      return KX_ERROR_FILE_FORMAT;
    }
    if (KxFilePointerReadExtValue(p, &size) != 0) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to read Site section size.");
      return KX_ERROR_DB_POINTER_READ;
    }
    /* Taken after the size has been read, so it is the first byte of the section itself. With the
       mark at 100, a one-byte size gives 103 and a five-byte size 107. All three indexes use this
       value to name the site. */
    uint32_t siteOffset = KxFilePointerGetOffset(p);
    if ((rc = KxIPIndexV7FinishHost(ip, siteOffset)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to finish IP part of Host section.");
      return rc;
    }
    if ((rc = KxHostIndexV7FinishHost(host, siteOffset)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to finish Hostname part of Host section.");
      return rc;
    }
    /* An empty section gets no call to the site index, though its names and addresses are indexed.
       After a call, the next turn expects its host mark where ProcessSite left the pointer. */
    if (size != 0 && (rc = KxSiteIndexV7ProcessSite(site, p, siteOffset)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderV7ProcessSiteList: Failed to process Site section.");
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Error 0 ends the collecting and must come before LoadSortSave; error 1 gives the builds up. Call
   it only once all three have been started. */
static void StopBuild(KxIPIndexV7BuildData* ip, KxHostIndexV7BuildData* host, KxSiteIndexV7BuildData* site,
                      int error) {
  KxIPIndexV7StopBuild(ip, error);
  KxHostIndexV7StopBuild(host, error);
  KxSiteIndexV7StopBuild(site, error);
}

/* The three build records are plain stack storage until their StartBuild has run, so a failed
   start stops only those begun before it. */
static KX_ERROR_CODE Build(KxDatabaseData* data, KxFileHandle* file, KxFilePointer** pointer) {
  KxIPIndexV7BuildData ip;
  KxHostIndexV7BuildData host;
  KxSiteIndexV7BuildData site;
  KX_ERROR_CODE rc = KxIPIndexV7StartBuild(&ip, data);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7StartBuild: Failed to start a build of IP index.");
  } else if ((rc = KxHostIndexV7StartBuild(&host, data)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7StartBuild: Failed to start a build of host index.");
    KxIPIndexV7StopBuild(&ip, 1);
  } else if ((rc = KxSiteIndexV7StartBuild(&site, data)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7StartBuild: Failed to start a build of site index.");
    KxIPIndexV7StopBuild(&ip, 1);
    KxHostIndexV7StopBuild(&host, 1);
  }
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to start index build.");
    return rc;
  }
  if ((rc = KxIndexBuilderV7SetupDbPtr(data, file, pointer, KX_SITE_LIST_7)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to setup database pointer for site list 7.0.");
    StopBuild(&ip, &host, &site, 1);
    return rc;
  }
  if ((rc = KxIndexBuilderV7ProcessSiteList(*pointer, &ip, &host, &site)) != KX_ERROR_SUCCESS) {
    StopBuild(&ip, &host, &site, 1);
    return rc;
  }
  /* Without a second list rc keeps the success of the first one, and the build goes on. */
  if (KxIndexBuilderV7SetupDbPtr(data, file, pointer, KX_SITE_LIST_71) == KX_ERROR_SUCCESS &&
      (rc = KxIndexBuilderV7ProcessSiteList(*pointer, &ip, &host, &site)) != KX_ERROR_SUCCESS) {
    StopBuild(&ip, &host, &site, 1);
    return rc;
  }
  StopBuild(&ip, &host, &site, 0);
  /* A build that fails here is not stopped again; those still waiting for their turn are. A host
     failure therefore stops IP and site, an IP failure only site. */
  if ((rc = KxHostIndexV7LoadSortSave(&host)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to post-process Host index.");
    KxIPIndexV7StopBuild(&ip, 1);
    KxSiteIndexV7StopBuild(&site, 1);
    return rc;
  }
  if ((rc = KxIPIndexV7LoadSortSave(&ip)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to post-process IP index.");
    KxSiteIndexV7StopBuild(&site, 1);
    return rc;
  }
  if ((rc = KxSiteIndexV7LoadSortSave(&site)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to post-process Site index.");
  return rc;
}

KX_ERROR_CODE KxIndexBuilderV7Create(KxDatabaseData* data, KxFileHandle* file, uint8_t reuseIndexes,
                                     uint8_t createOnly) {
  if (data == NULL || file == NULL) {
    KX_TRACE_ERROR("KxIndexBuilderCreate: Null pointer passed for hdb.");
    return KX_ERROR_NULL_POINTER;
  }
  KxFilePointer* pointer = NULL;
  /* Build can fail after it has made the pointer, so every path from here on leaves through the
     destroy below. With reuse the pointer stays null. */
  KX_ERROR_CODE rc = reuseIndexes ? KX_ERROR_SUCCESS : Build(data, file, &pointer);
  if (rc == KX_ERROR_SUCCESS && !createOnly) {
    /* The first failing load ends the chain; indexes loaded before it are not unloaded here. */
    if ((rc = KxSiteIndexV7Load(data)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to load Site index.");
    else if ((rc = KxHostIndexV7Load(data)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to load Host index.");
    else if ((rc = KxIPIndexV7Load(data)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxIndexBuilderCreate: Failed to load IP index.");
  }
  KxFilePointerDestroy(pointer);
  return rc;
}

/* The three validators share one flag, which the caller sets to 1 beforehand. A stale file clears
   the flag and is still a success; the return code is for failures of the check itself. */
KX_ERROR_CODE KxIndexBuilderV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes) {
  if (data == NULL || reuseIndexes == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = KxIPIndexV7ValidateFiles(data, reuseIndexes);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7ValidateFiles: Failed to validate IP index files.");
    return rc;
  }
  if ((rc = KxHostIndexV7ValidateFiles(data, reuseIndexes)) != KX_ERROR_SUCCESS) return rc;
  return KxSiteIndexV7ValidateFiles(data, reuseIndexes);
}

/* Goes on after a failure so that each index gets its removal attempt. The last failure is the one
   answered: host before site, site before IP. */
KX_ERROR_CODE KxIndexBuilderV7RemoveIndexFiles(KxDatabaseData* data) {
  KX_ERROR_CODE result = KX_ERROR_SUCCESS, rc;
  if ((rc = KxIPIndexV7RemoveIndexFiles(data)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7RemoveIndexFiles: Failed to remove IP index files.");
    result = rc;
  }
  if ((rc = KxSiteIndexV7RemoveIndexFiles(data)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderV7RemoveIndexFiles: Failed to remove Site index files.");
    result = rc;
  }
  if ((rc = KxHostIndexV7RemoveIndexFiles(data)) != KX_ERROR_SUCCESS) result = rc;
  return result;
}
