#include "DidFileExist.h"

#include <sys/stat.h>

namespace kstr {

bool DidFileExist(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0;
}

}  // namespace kstr
