#ifndef KXUNIQUEID_H
#define KXUNIQUEID_H

#include <string>

#include "KxSingleton.h"
#include "KxWString.h"

// The unique ids of this installation's servers, kept in section [UID] of an
// ini file ("kestrion.ini"): QRMServer (the filtering service), RuleDesk
// (the API server) and DAS (the directory agent). Ids are stored as UTF-8.
//
// Every call reads or rewrites the file (writes go through a temporary file
// and a rename); a relative name follows the working directory. Thread-safe.
class KxUniqueID {
 public:
  KX_SINGLETON_SLOT(KxUniqueID)

  // The process-wide instance: on first use one is made over "kestrion.ini"
  // and kept to the end of the process. Thread-safe. Tests swap it with
  // kxtest::ScopedSingleton<KxUniqueID>.
  static KxUniqueID* GetUIDInstance();

  explicit KxUniqueID(const std::string& iniFile = "kestrion.ini");
  virtual ~KxUniqueID() = default;

  const std::string& GetFileName() const { return m_fileName; }

  // The stored id, or "" when none is stored or the file cannot be read.
  KxWString GetQRMServerUID() const;
  KxWString GetRuleDeskUID() const;
  KxWString GetDASUID() const;

  // Stores the id (replacing an older one). False when it is empty or the
  // file cannot be written.
  bool SetQRMServerUID(const KxWString& uid);
  bool SetRuleDeskUID(const KxWString& uid);
  bool SetDASUID(const KxWString& uid);

  // Removes the id. True when none is stored afterwards (also when there was
  // none); false when the file cannot be written.
  bool RemoveQRMServerUID();
  bool RemoveRuleDeskUID();
  bool RemoveDASUID();

 private:
  KxWString Get(const char* key) const;
  bool Set(const char* key, const KxWString& uid);
  bool Remove(const char* key);

  std::string m_fileName;
};

#endif
