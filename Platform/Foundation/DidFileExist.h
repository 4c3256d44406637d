#ifndef KSTR_DIDFILEEXIST_H
#define KSTR_DIDFILEEXIST_H

#include <string>

namespace kstr {

// True when `path` names an existing file system entry (of any kind) that
// this process can see; a relative path is taken from the working directory.
bool DidFileExist(const char* path);
inline bool DidFileExist(const std::string& path) { return DidFileExist(path.c_str()); }

// True when `path` names an existing directory (symbolic links followed).
bool DidPathExist(const char* path);
inline bool DidPathExist(const std::string& path) { return DidPathExist(path.c_str()); }

}  // namespace kstr

#endif
