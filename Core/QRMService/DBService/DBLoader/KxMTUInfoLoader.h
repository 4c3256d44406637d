#ifndef KXMTUINFOLOADER_H
#define KXMTUINFOLOADER_H

#include "KxLogger.h"

class KxDBInputFile;

// Reads the multi-term rule sets of section 304 and hands the whole list to
// the category agent in one call. Terms of an unknown type or target are
// skipped with a warning; a read failure hands nothing over. Created, used
// once and destroyed on the loading thread.
class KxMTUInfoLoader {
 public:
  KxMTUInfoLoader();
  ~KxMTUInfoLoader();
  KxMTUInfoLoader(const KxMTUInfoLoader&) = delete;
  KxMTUInfoLoader& operator=(const KxMTUInfoLoader&) = delete;

  void Load(KxDBInputFile& file);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
