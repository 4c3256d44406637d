#ifndef KXREGISTRATIONMANAGER_H
#define KXREGISTRATIONMANAGER_H

#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KxPrintSelf.h"

class KxTrace;
class KxDecode;

// Registry of the older diagnostics: display names mapped to a print-self
// interface and/or a trace with its decoder. One name may hold both (a
// component registers its trace and its print-self under one name).
// Registering a part again under a name replaces that part. Does not own
// what it holds: a component unregisters before it goes away.
//
// Thread-safe. PrintSelf runs under the registry's (recursive) lock, so an
// object being printed cannot finish unregistering meanwhile.
class KxRegistrationManager {
 public:
  struct Entry {
    KxPrintSelf* printSelf = nullptr;
    KxTrace* trace = nullptr;
    KxDecode* decode = nullptr;
    bool hasTrace = false;  // a trace registration was made (the trace itself may be null)
  };

  KxRegistrationManager() = default;
  KxRegistrationManager(const KxRegistrationManager&) = delete;
  KxRegistrationManager& operator=(const KxRegistrationManager&) = delete;

  void Register(const std::string& name, KxPrintSelf* printSelf);
  // `trace` may be null (a component registers whatever the factory gave).
  void Register(const std::string& name, KxTrace* trace, KxDecode* decode);
  // Removes every part held under `name`; nothing happens for an unknown name.
  void Unregister(const std::string& name);
  // Removes `name` only while its print-self is `printSelf`: an owner going
  // away must not drop what a successor registered under the same name.
  void Unregister(const std::string& name, KxPrintSelf* printSelf);

  // True and `entry` filled when `name` is registered.
  bool Find(const std::string& name, Entry& entry) const;
  // Registered names in ascending order.
  std::vector<std::string> Names() const;
  // Runs the print-self registered under `name`; false when there is none.
  bool PrintSelf(const std::string& name, std::ostream& out, KxPrintSelf::PrintSelfLevel level);

  // The diagnostics port asked for with the factory; 0 = none (nothing listens).
  unsigned short GetPort() const;
  void SetPort(unsigned short port);
  // Drops every registration and the port.
  void Clear();

 private:
  mutable std::recursive_mutex m_mutex;
  std::map<std::string, Entry> m_entries;
  unsigned short m_port = 0;
};

#endif
