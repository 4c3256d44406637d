#include "KxFileSystem.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KxFile.h"
#include "KxTrace.h"

int KxFileSystemRemove(const char* name) { return name ? unlink(name) : -1; }
int KxFileSystemRename(const char* oldName, const char* newName) {
  return oldName && newName ? rename(oldName, newName) : -1;
}

int KxFileSystemExists(const char* name) {
  struct stat st;
  return name != NULL && stat(name, &st) == 0;
}

KX_ERROR_CODE KxFileSystemGetFileSize(const char* name, uint32_t* size) {
  if (name == NULL || size == NULL) return KX_ERROR_INVALID_PARAMETER;
  KxFile file;
  KxFileInit(&file);
  KX_ERROR_CODE rc = KxFileOpen(&file, name, "rb");
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileSystemGetFileSize: Failed to open file %s.", name);
    return rc;
  }
  rc = KxFileGetSize(&file, size);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxFileSystemGetFileSize: Failed to get file size.");
  KxFileClose(&file);
  return rc;
}

int KxFileSystemCreateDir(const char* path) { return path && mkdir(path, 0700) == 0 ? 0 : -1; }
int KxFileSystemChangeDir(const char* path) { return path && chdir(path) == 0 ? 0 : -1; }
int KxFileSystemGetCurrentDir(char* buffer, size_t size) { return buffer && getcwd(buffer, size) ? 0 : -1; }
int KxFileSystemChmod(const char* path, unsigned mode) { return path && chmod(path, (mode_t)mode) == 0 ? 0 : -1; }

static int JoinPath(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size;
}

int KxFileSystemRemDir(const char* path, int removeFiles, int recursive) {
  if (path == NULL) return -1;
  struct stat self;
  /* A link to a directory is not the directory: never enter it. */
  DIR* dir = lstat(path, &self) == 0 && S_ISDIR(self.st_mode) ? opendir(path) : NULL;
  if (dir == NULL) {
    rmdir(path);
    return 0;
  }
  int result = 0;
  struct dirent* entry;
  while (result == 0 && (entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    struct stat st;
    if (!JoinPath(child, sizeof child, path, entry->d_name) || lstat(child, &st) != 0) {
      result = -1;
    } else if (S_ISDIR(st.st_mode)) {
      result = recursive ? KxFileSystemRemDir(child, removeFiles, recursive) : -1;
    } else {
      result = removeFiles && unlink(child) == 0 ? 0 : -1;
    }
  }
  closedir(dir);
  if (result != 0) return -1;
  rmdir(path);
  return 0;
}

int KxFileSystemClearDirectoryRO(const char* path, int recursive) {
  if (path == NULL) return -1;
  struct stat self;
  DIR* dir = lstat(path, &self) == 0 && S_ISDIR(self.st_mode) ? opendir(path) : NULL;
  if (dir == NULL) return 0;
  int result = 0;
  struct dirent* entry;
  while (result == 0 && (entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    struct stat st;
    if (!JoinPath(child, sizeof child, path, entry->d_name) || lstat(child, &st) != 0) {
      result = -1;
    } else if (S_ISDIR(st.st_mode)) {
      result = recursive ? KxFileSystemClearDirectoryRO(child, recursive) : -1;
    } else if (!S_ISLNK(st.st_mode)) {
      result = chmod(child, 0700) == 0 ? 0 : -1;
    }
  }
  closedir(dir);
  return result;
}

char* KxFileSystemGetTempFileName(const char* directory, const char* prefix, uint32_t number, char* buffer) {
  if (buffer == NULL) return NULL;
  if (prefix == NULL) prefix = "";
  if (directory != NULL && directory[0] != '\0')
    sprintf(buffer, "%s/%s.%03u.tmp", directory, prefix, number);
  else
    sprintf(buffer, "%s.%03u.tmp", prefix, number);
  return buffer;
}

int KxFileSystemPathHasLastSlash(const char* path) {
  if (path == NULL || path[0] == '\0') return 0;
  return path[strlen(path) - 1] == '/';
}

const char* KxFileSystemPathAddLastSlash(const char* path, char* buffer) {
  if (path == NULL || buffer == NULL || KxFileSystemPathHasLastSlash(path)) return path;
  sprintf(buffer, "%s/", path);
  return buffer;
}

char* KxFilesystemGetDirectoryPath(const char* path, char* buffer) {
  if (buffer == NULL) return NULL;
  buffer[0] = '\0';
  if (path == NULL) return buffer;
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return buffer;
  size_t n = (size_t)(slash - path) + 1;
  memmove(buffer, path, n);
  buffer[n] = '\0';
  return buffer;
}

char* KxFilesystemGetAbsoluteFilename(const char* name, char* buffer, size_t size) {
  if (name == NULL || buffer == NULL) return NULL;
  char* full = realpath(name, NULL);
  if (full == NULL) return NULL;
  if (strlen(full) >= size) {
    free(full);
    return NULL;
  }
  strcpy(buffer, full);
  free(full);
  return buffer;
}
