#include "DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "BasicException.h"
#include "SysFunctions.h"

namespace kstr {
namespace {

std::string LoaderError() {
  const char* text = dlerror();
  return text ? SystemToUTF8(text) : "<dynamic error lost (threading problem?)>";
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& name) {
  dlerror();
  // The loader searches the RUNPATH of the object that calls it. The
  // sanitizers' dlopen wrapper would make that their own library, so the
  // call goes to dlmopen in the base namespace, which they leave alone.
  m_handle = name.empty() ? dlopen(nullptr, RTLD_NOW) : dlmopen(LM_ID_BASE, name.c_str(), RTLD_NOW);
  if (!m_handle) throw SysException("dlopen(" + name + ")", 0, LoaderError());
}

DynamicLibrary::~DynamicLibrary() { dlclose(m_handle); }

void* DynamicLibrary::GetSymbol(const char* name) const {
  dlerror();
  void* symbol = dlsym(m_handle, name);
  if (!symbol) throw SysException(std::string("dlsym(") + name + ")", 0, LoaderError());
  return symbol;
}

void* DynamicLibrary::FindSymbol(const char* name) const noexcept {
  void* symbol = dlsym(m_handle, name);
  dlerror();  // the loader's text of a missing one is not wanted
  return symbol;
}

std::string DynamicLibrary::GetFileName() const {
  link_map* map = nullptr;
  if (dlinfo(m_handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) return map->l_name;
  // The program's own entry has an empty name.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw SysException("readlink(/proc/self/exe)", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kstr
