#ifndef KXDATABASE_H
#define KXDATABASE_H

#include <cstdint>
#include <string>

#include "KxDBFormat.h"
#include "KxPrintSelf.h"

class KxDBSaver;
class KxDbTransferConfigurationCache;
class KxUrl;

// A loaded master database as the category agent sees it. Objects come only
// from KxDatabaseFactory::Load; the caller owns them and guards them with its
// read/write lock: lookups and reloads under the read lock, the file
// operations (close, reopen, rename, delete) and destruction under the write
// lock. The object takes no lock of its own.
class KxDatabase : public KxPrintSelf {
 public:
  enum KxDDBType { KX_DDB_TYPE_MAIN = 0, KX_DDB_TYPE_RTXU = 1 };

  KxDatabase(KxDDBType type, bool encrypted) : m_encrypted(encrypted), m_type(type) {}
  ~KxDatabase() override = default;
  KxDatabase(const KxDatabase&) = delete;
  KxDatabase& operator=(const KxDatabase&) = delete;

  virtual KxDDBType GetType() const { return m_type; }
  virtual void Initialize() = 0;
  // A status code: KX_MSG_DBVERSION when loaded, KX_MSG_DB_NO_FILE when the
  // file is missing; other failures throw.
  virtual int Load(const std::string& filename, KxDBSaver& dbSaver,
                   KxDbTransferConfigurationCache* transferCache) = 0;
  virtual void Unload() = 0;
  virtual void Shutdown() = 0;
  virtual void SetInputEncryption(bool encrypt) = 0;
  virtual void SetObfuscation(bool obfuscate) = 0;
  virtual const std::string& GetFilename() const = 0;
  virtual void GetVersion(char* versionBuffer, unsigned short bufferSize) = 0;
  virtual void GetDate(char* dateBuffer, unsigned short bufferSize) = 0;
  // Appends the URL's categories, then removes duplicates from the list.
  virtual void Find(const KxUrl& url, KxCategoryListType& categories, KxAttributeListType& attributes) = 0;
  virtual void FindRegex(const KxUrl& url, KxCategoryListType& categories) const = 0;
  virtual void GetRegexCategories(KxCategoryListType& categories) const = 0;
  virtual void GetCategoriesForIP(const KxUrl& url, KxCategoryListType& categories) = 0;
  virtual void CloseFile() = 0;
  virtual void ReopenFile() = 0;
  virtual void CloseRenameAndReopen(const std::string& oldFilename, const std::string& newFilename) = 0;
  virtual void DeleteIndexFiles() = 0;
  virtual void RenameIndexFiles() = 0;
  virtual std::uint32_t ReloadCategories(const std::string& filename, KxDBSaver& dbSaver) = 0;
  virtual std::uint32_t ReloadProtocols(const std::string& filename, KxDBSaver& dbSaver) = 0;
  virtual std::uint32_t ReloadValueClasses(const std::string& filename, KxDBSaver& dbSaver) = 0;
  virtual void GetRTxUInfo(unsigned char& updateType, std::uint32_t& eventId, std::uint32_t& reasonId) = 0;

 protected:
  bool m_encrypted;
  KxDDBType m_type;
};

#endif
