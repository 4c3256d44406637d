#ifndef KXSAFESEARCHLOADER_H
#define KXSAFESEARCHLOADER_H

#include "KxLogger.h"

class KxDBInputFile;
class KxDBSaver;

// Reads the safe-search engines of section 309 (else 281, which has no IPv6
// groups): hands the address, host-name and key tables to the policy agent in
// one call and appends "<IETF tag>,<name>" per localised engine name to the
// saver's engine list. The first record of an engine id wins. A read failure
// hands nothing to the policy agent. Created, used once and destroyed on the
// loading thread.
class KxSafeSearchLoader {
 public:
  KxSafeSearchLoader();
  KxSafeSearchLoader(const KxSafeSearchLoader&) = delete;
  KxSafeSearchLoader& operator=(const KxSafeSearchLoader&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
