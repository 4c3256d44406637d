/*
 * Derives the names of the index files from the path of the database and opens such a file with a
 * check of its first four bytes. The names come from one table of prefixes and extensions, put
 * behind the directory part of the database name. The open tries the plain file layer first and
 * turns to a fresh handle with the enciphered layer only when the magic differs.
 */
#include "KxIndexBuilder.h"

#include <stdio.h>
#include <string.h>

#include "KxDatabaseData.h"
#include "KxFileHandle.h"
#include "KxFileSystem.h"
#include "KxTrace.h"

KX_ERROR_CODE KxIndexBuilderFileNameCreate(const KxDatabaseData* data, char* filename, const char* path,
                                           const char* prefix, const char* extension) {
  if (data == NULL || filename == NULL || path == NULL || prefix == NULL || extension == NULL)
    return KX_ERROR_NULL_POINTER;
  /* snprintf returns the length the full name needs, so 256 or more means it was cut. Path "/d/",
     prefix "host", version 7 and extension ".dat" give "/d/host.7.byte.dat" under a version-7
     magic. */
  int n = snprintf(filename, KX_INDEX_FILE_NAME_SIZE, "%s%s.%u%s%s", path, prefix, (unsigned)data->m_version,
                   data->m_magic == KXDB_MAGIC_NUMBER_V7 ? ".byte" : "", extension);
  if (n < 0 || n >= KX_INDEX_FILE_NAME_SIZE) {
    /* A cut name could be that of another file, so it is not left in the buffer. */
    filename[0] = '\0';
    return KX_ERROR_POSSIBLE_BUFFER_OVERFLOW;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxIndexBuilderGetFileNames(const KxDatabaseData* data, KxIndexBuilderFileNames* names) {
  if (data == NULL || names == NULL) return KX_ERROR_NULL_POINTER;
  /* The directory part, up to and including the last slash. */
  char directory[KX_INDEX_FILE_NAME_SIZE] = "";
  const char* name = data->m_filename != NULL ? data->m_filename : "";
  const char* slash = strrchr(name, '/');
  if (slash != NULL) {
    /* The count includes the slash: "/d/db" gives 3. The longest directory accepted is 255 bytes,
       which leaves one for the terminator; without a slash the names stay relative to the working
       directory. */
    size_t n = (size_t)(slash - name) + 1;
    if (n >= sizeof directory) {
      KX_TRACE_ERROR("KxIndexBuilderGetFileNames: Database directory too long for index file names.");
      return KX_ERROR_POSSIBLE_BUFFER_OVERFLOW;
    }
    memcpy(directory, name, n);
    directory[n] = '\0';
  }
  const struct {
    char* buffer;
    const char* prefix;
    const char* extension;
  } table[] = {
      {names->m_indexFlagFile, "kestrion.ndx", ".dat"}, {names->m_indexCheckFile, "kestrion.ndx", ".chk"},
      {names->m_ipv4Index, "ipindex", ".dat"},          {names->m_ipv6Index, "ip6index", ".dat"},
      {names->m_ipSortedIndex, "sortedips", ".dat"},    {names->m_ipUnsortedIndex, "unsortedips", ".dat"},
      {names->m_siteSizeIndex, "sitesize", ".dat"},     {names->m_siteIndex, "siteIndex", ".dat"},
      {names->m_hostIndex, "host", ".dat"},             {names->m_hostListIndex, "hostlist", ".dat"},
      {names->m_hostSizeIndex, "hostsize", ".dat"},
  };
  KX_ERROR_CODE result = KX_ERROR_SUCCESS;
  /* The loop goes on after a failure, so that each wanted buffer ends up with either its name or
     "". */
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    if (table[i].buffer == NULL) continue;
    KX_ERROR_CODE rc = KxIndexBuilderFileNameCreate(data, table[i].buffer, directory, table[i].prefix,
                                                    table[i].extension);
    if (rc != KX_ERROR_SUCCESS && result == KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIndexBuilderGetFileNames: Index file name too long for %s.", table[i].prefix);
      result = rc;
    }
  }
  return result;
}

/* A differing magic is no error here: the answer is success with *matches 0, which lets the caller
   try the other layer. */
static KX_ERROR_CODE OpenAndCheck(KxFileHandle* file, const char* filename, const char* mode, uint32_t magic,
                                  int* matches) {
  KX_ERROR_CODE rc = file->m_vt.m_Open(file->m_filePtr, filename, mode);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderOpenFile: Failed to open index file %s.", filename);
    return rc;
  }
  uint32_t value = 0, length = 0;
  if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &value)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIndexBuilderOpenFile: Failed to load index file magic number.");
    /* Too short to carry a magic (a build that stopped early): foreign. */
    if (KxFileHandleGetFileLength(file, &length) == KX_ERROR_SUCCESS && length < 4) return KX_ERROR_DB_MAGIC_NUMBER;
    return rc;
  }
  *matches = value == magic;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxIndexBuilderOpenFile(KxFileHandle* file, const char* filename, const char* mode, uint32_t bufferSize,
                                     uint32_t magic, uint8_t* exists, uint8_t* encrypted) {
  if (file == NULL || filename == NULL || mode == NULL) return KX_ERROR_NULL_POINTER;
  KxFileHandleCreate(file);
  /* The handle is initialised even when the file turns out to be missing; only the open is
     skipped. */
  if (KxFileHandleInit(file, bufferSize, 0) == NULL) return KX_ERROR_FAILED_ALLOCATION;
  if (encrypted != NULL) *encrypted = 0;
  if (exists != NULL) {
    *exists = (uint8_t)KxFileSystemExists(filename);
    if (!*exists) return KX_ERROR_SUCCESS;
  }
  /* Opening with "w" empties the file, so there is no magic to read yet. The test for '\0' keeps
     mode[1] inside the string. */
  if (mode[0] == 'w' || magic == 0 || (mode[0] != '\0' && mode[1] == '+')) {
    KX_ERROR_CODE rc = file->m_vt.m_Open(file->m_filePtr, filename, mode);
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxIndexBuilderOpenFile: Failed to open index file %s.", filename);
    return rc;
  }
  int matches = 0;
  KX_ERROR_CODE rc = OpenAndCheck(file, filename, mode, magic, &matches);
  if (rc != KX_ERROR_SUCCESS || matches) return rc;
  /* The layer is chosen at initialisation, so the handle is torn down and made anew with 1 as its
     last argument; the magic is then read again from the start of the file. */
  KxFileHandleDestroy(file);
  KxFileHandleCreate(file);
  if (KxFileHandleInit(file, bufferSize, 1) == NULL) return KX_ERROR_FAILED_ALLOCATION;
  /* Set before the second check, so it is also 1 when neither layer matches. */
  if (encrypted != NULL) *encrypted = 1;
  if ((rc = OpenAndCheck(file, filename, mode, magic, &matches)) != KX_ERROR_SUCCESS) return rc;
  return matches ? KX_ERROR_SUCCESS : KX_ERROR_DB_MAGIC_NUMBER;
}
