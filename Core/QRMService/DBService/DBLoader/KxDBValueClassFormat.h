#ifndef KXDBVALUECLASSFORMAT_H
#define KXDBVALUECLASSFORMAT_H

#include "KxLogger.h"

class KxDBInputFile;
class KxDBSaver;

enum KxDBValueClassType : unsigned short { KXDB_VALUE_CLASS = 3501, KXDB_VALUE_CLASS_INVALID = 3502 };

// Reads the risk (value) classes of section 262 into the saver's risk-class
// list, in file order; entries of other types are stepped over. The list is
// cleared before the first entry, so after a read failure it holds the
// classes read whole. Created, used once and destroyed on the loading thread.
class KxDBValueClassFormat {
 public:
  KxDBValueClassFormat();
  KxDBValueClassFormat(const KxDBValueClassFormat&) = delete;
  KxDBValueClassFormat& operator=(const KxDBValueClassFormat&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
