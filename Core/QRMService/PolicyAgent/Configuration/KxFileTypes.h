#ifndef KXFILETYPES_H
#define KXFILETYPES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IRole.h"
#include "IView.h"
#include "KxLogger.h"
#include "KxSnapshot.h"
#include "KxWString.h"

// The process-wide file-type table: broker file-type numbers, file-name
// extensions and names, joined by a dense internal id (0 to n-1, valid until
// the next Load).
//
// Threading: the tables are immutable once published (a KxSnapshot): lookups
// take no lock and write nothing another lookup reads, and each sees the
// old or the new table whole. Load builds the tables aside and publishes
// them only when complete, so a failed load leaves the previous table
// answering; loads and Clear may run beside lookups.
class KxFileTypes {
 public:
  typedef std::map<std::int32_t, int> KxIdLookup_t;
  typedef std::map<std::string, int> KxExtensionLookup_t;
  typedef std::vector<KxWString> KxNameLookup_t;
  typedef std::vector<std::int32_t> KxExternalIDLookup_t;

  static KxFileTypes& Instance();

  KxFileTypes();
  KxFileTypes(const KxFileTypes&) = delete;
  KxFileTypes& operator=(const KxFileTypes&) = delete;

  // Rebuilds the table from `pView`: the root role first, then every other
  // role in view order. Throws kstr::InvalidState for a null view or one
  // without a web-filtering root; broker exceptions pass through. Either way
  // the previous table stays.
  void Load(const kstr::PolicyBroker::IViewConstPtr& pView);

  // The id of exactly this (lower-case, dotless) extension, else -1.
  int GetFileTypeId(const std::string& extension) const;
  // The id of a broker number, else -1 with a warning.
  int GetFileTypeId(std::int16_t number) const;
  // The name of an id, else "" with a warning.
  KxWString GetFileType(int fileTypeId) const;

  // Empties the table (tests).
  void Clear();

 private:
  struct Tables {
    KxIdLookup_t numberToId;
    KxExtensionLookup_t extensionToId;
    KxNameLookup_t idToFileType;
    KxExternalIDLookup_t externalIDs;
  };
  static void LoadFileTypes(const kstr::PolicyBroker::MXE::IRole& role, Tables& t);

  KxSnapshot<Tables> m_tables;
  kstr::diag::KxLogger m_logger;
};

#endif
