/*
 * Both tests rest on stat, which follows symbolic links, so a dangling link counts as absent.
 */
#include "DidFileExist.h"

#include <sys/stat.h>

namespace kstr {

bool DidFileExist(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0;
}

bool DidPathExist(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kstr
