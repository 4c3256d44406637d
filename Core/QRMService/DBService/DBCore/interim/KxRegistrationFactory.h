#ifndef KXREGISTRATIONFACTORY_H
#define KXREGISTRATIONFACTORY_H

#include <map>
#include <mutex>
#include <string>

class KxPrintSelf;

// Stand-in for the older diagnostics registry: print-self objects under a
// display name, one object per name. Thread-safe.
class KxRegistrationManager {
 public:
  // Puts `object` under `name`, replacing what was there.
  void registerObject(const std::string& name, KxPrintSelf* object);
  // Drops whatever is under `name`.
  void unregisterObject(const std::string& name);
  // Drops `name` only while it still holds `object`.
  void unregisterObject(const std::string& name, KxPrintSelf* object);
  // The object under `name`, or null.
  KxPrintSelf* find(const std::string& name) const;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, KxPrintSelf*> m_objects;
};

class KxRegistrationFactory {
 public:
  // The manager of a diagnostics port; one per port, living until the
  // process ends.
  static KxRegistrationManager* getRegistrationManager(int port);
};

#endif
