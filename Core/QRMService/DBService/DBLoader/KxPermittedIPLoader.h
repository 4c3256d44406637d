#ifndef KXPERMITTEDIPLOADER_H
#define KXPERMITTEDIPLOADER_H

#include "KxLogger.h"

class KxDBInputFile;

// Reads the always-permitted IPv4 addresses (section 274), IPv6 addresses
// (310) and host names (279) and hands one address list and one name list to
// the policy agent in one call. Without 274 or 279 nothing is handed over; a
// read failure hands nothing over either. Created, used once and destroyed
// on the loading thread.
class KxPermittedIPLoader {
 public:
  KxPermittedIPLoader();
  ~KxPermittedIPLoader();
  KxPermittedIPLoader(const KxPermittedIPLoader&) = delete;
  KxPermittedIPLoader& operator=(const KxPermittedIPLoader&) = delete;

  void Load(KxDBInputFile& file);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
