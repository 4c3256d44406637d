#ifndef SERVICELIBRARY_H
#define SERVICELIBRARY_H

#include <string>

// A service library loaded into the host. Loading runs the library's static
// initialisers, which register its proxy factory with the messaging
// framework. The library stays loaded until the process ends: its threads,
// timers and registrations may outlive the service object, so it is never
// unloaded.
class ServiceLibrary {
 public:
  ServiceLibrary() = default;
  ServiceLibrary(const ServiceLibrary&) = delete;
  ServiceLibrary& operator=(const ServiceLibrary&) = delete;

  // Loads `path` with every symbol resolved at once (a name without '/' is
  // searched the way the dynamic loader searches). False with the loader's
  // message in `error` when it cannot be loaded.
  bool Load(const std::string& path, std::string& error);
  bool IsLoaded() const { return m_handle != nullptr; }
  const std::string& GetPath() const { return m_path; }

  // True when `address` lies in this library's own code or data (not in a
  // library it depends on).
  bool Contains(const void* address) const;

 private:
  void* m_handle = nullptr;
  std::string m_path;
};

#endif
