#ifndef KSTR_DYNAMICLIBRARY_H
#define KSTR_DYNAMICLIBRARY_H

#include <string>

namespace kstr {

// One loaded shared library (dlopen, RTLD_NOW). The empty name stands for
// the program itself. A bare name follows the loader's search rules; this
// library's RUNPATH includes its own directory and ../bin, so plug-ins beside
// the program load without LD_LIBRARY_PATH. Unloaded when destroyed.
class DynamicLibrary {
 public:
  // Throws SysException("dlopen(<name>)") with the loader's text.
  explicit DynamicLibrary(const std::string& name);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of `name`. Throws SysException("dlsym(<name>)") with the
  // loader's text, or "<dynamic error lost (threading problem?)>" when the
  // loader has none.
  void* GetSymbol(const char* name) const;
  template <class F>
  F* GetFunction(const char* name) const {
    return reinterpret_cast<F*>(GetSymbol(name));
  }
  // The address of `name`, or nullptr when the library has none.
  void* FindSymbol(const char* name) const noexcept;
  template <class F>
  F* FindFunction(const char* name) const noexcept {
    return reinterpret_cast<F*>(FindSymbol(name));
  }
  // The path the loader found the library (or the program) at.
  std::string GetFileName() const;

 private:
  void* m_handle;
};

}  // namespace kstr

#endif
