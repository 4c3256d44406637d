/* File-system helpers. Unless said otherwise they answer 0 for success and
 * -1 for failure. Directory removal and clearing never follow symbolic
 * links: a link is removed, never descended into or chmod'ed. */
#ifndef KXFILESYSTEM_H
#define KXFILESYSTEM_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int KxFileSystemRemove(const char* name);
int KxFileSystemRename(const char* oldName, const char* newName);
int KxFileSystemExists(const char* name);
KX_ERROR_CODE KxFileSystemGetFileSize(const char* name, uint32_t* size);
int KxFileSystemCreateDir(const char* path);
int KxFileSystemChangeDir(const char* path);
int KxFileSystemGetCurrentDir(char* buffer, size_t size);
int KxFileSystemChmod(const char* path, unsigned mode);
int KxFileSystemRemDir(const char* path, int removeFiles, int recursive);
int KxFileSystemClearDirectoryRO(const char* path, int recursive);
/* "dir/prefix.NNN.tmp", or "prefix.NNN.tmp" without a directory. */
char* KxFileSystemGetTempFileName(const char* directory, const char* prefix, uint32_t number, char* buffer);
int KxFileSystemPathHasLastSlash(const char* path);
const char* KxFileSystemPathAddLastSlash(const char* path, char* buffer);
/* Up to and including the last '/'; "" without one. */
char* KxFilesystemGetDirectoryPath(const char* path, char* buffer);
char* KxFilesystemGetAbsoluteFilename(const char* name, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
