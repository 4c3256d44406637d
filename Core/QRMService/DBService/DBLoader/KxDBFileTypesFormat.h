#ifndef KXDBFILETYPESFORMAT_H
#define KXDBFILETYPESFORMAT_H

#include "KxLogger.h"

class KxDBInputFile;
class KxDBSaver;

enum KxDBFileTypeType : unsigned short { KXDB_FILE_TYPE = 60894, KXDB_FILE_TYPE_INVALID = 60895 };

// Reads the file types of section 306 (else 265) with their localised names
// and extensions into the saver's file-type list, in file order; entries of
// other types are stepped over. The list is cleared before the first entry.
// Created, used once and destroyed on the loading thread.
class KxDBFileTypesFormat {
 public:
  KxDBFileTypesFormat();
  KxDBFileTypesFormat(const KxDBFileTypesFormat&) = delete;
  KxDBFileTypesFormat& operator=(const KxDBFileTypesFormat&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
