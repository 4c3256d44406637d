#include "ServiceLibrary.h"

#include <dlfcn.h>

bool ServiceLibrary::Load(const std::string& path, std::string& error) {
  if (m_handle != nullptr) {
    error = "a service library is already loaded";
    return false;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : "unknown loader error";
    return false;
  }
  m_handle = handle;
  m_path = path;
  return true;
}
