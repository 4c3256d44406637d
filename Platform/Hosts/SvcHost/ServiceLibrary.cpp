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

bool ServiceLibrary::Contains(const void* address) const {
  if (m_handle == nullptr) return false;
  Dl_info info;
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  // The loader hands out one handle per loaded object: ask for the handle of
  // the object holding `address` without loading anything.
  void* owner = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (owner == nullptr) return false;
  const bool same = owner == m_handle;
  ::dlclose(owner);  // drops the reference RTLD_NOLOAD took
  return same;
}
