/*
 * Builds and loads one KxDatabase_70 at a time under a process-wide lock, and hands it over when
 * the load succeeds.
 */
#include "KxDatabaseFactory.h"

#include <memory>
#include <mutex>

#include "KxDBException.h"
#include "KxDatabase_70.h"

std::uint32_t KxDatabaseFactory::Load(const std::string& filename, KxDBSaver& dbSaver, KxDatabase** ppNewDatabase,
                                      bool encrypted, bool useStandalone,
                                      KxDbTransferConfigurationCache* transferCache, int type,
                                      bool supplementalIPLookup) {
  static std::mutex loadLock;
  std::lock_guard<std::mutex> guard(loadLock);
  // Owned locally until release, so an exception destroys it. It is declared after the guard, and
  // is therefore destroyed before the lock is let go.
  auto database = std::make_unique<KxDatabase_70>(static_cast<KxDatabase::KxDDBType>(type), encrypted,
                                                  useStandalone, supplementalIPLookup);
  database->Initialize();
  const std::uint32_t code = static_cast<std::uint32_t>(database->Load(filename, dbSaver, transferCache));
  *ppNewDatabase = code == KX_MSG_DBVERSION ? database.release() : nullptr;
  return code;
}
