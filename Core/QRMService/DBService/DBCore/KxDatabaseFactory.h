#ifndef KXDATABASEFACTORY_H
#define KXDATABASEFACTORY_H

#include <cstdint>
#include <string>

#include "KxDatabase.h"

class KxDBSaver;
class KxDbTransferConfigurationCache;

// Creates and loads database objects. Loads are serialised process-wide:
// every load sweeps the working directory's temporary index files and index
// builds share scratch storage, so two must never overlap.
class KxDatabaseFactory {
 public:
  KxDatabaseFactory() = default;
  virtual ~KxDatabaseFactory() = default;

  // KX_MSG_DBVERSION: `*ppNewDatabase` receives the loaded object, which the
  // caller owns. Any other code: the object is destroyed and
  // `*ppNewDatabase` set to null. An exception: the object is destroyed, the
  // exception passes on and `*ppNewDatabase` is not written.
  static std::uint32_t Load(const std::string& filename, KxDBSaver& dbSaver, KxDatabase** ppNewDatabase,
                            bool encrypted, bool useStandalone, KxDbTransferConfigurationCache* transferCache,
                            int type, bool supplementalIPLookup);
};

#endif
