#ifndef KXEMBEDDEDURLLOADER_H
#define KXEMBEDDEDURLLOADER_H

#include "KxLogger.h"

class KxDBInputFile;

// Reads the embedded-URL rules of section 308 (else 276): the patterns, the
// IPv4 and (308 only) IPv6 host addresses and the domain names they apply
// to, and hands the three lists to the category agent's matcher in one call.
// A read failure hands nothing over. Created, used once and destroyed on the
// loading thread.
class KxEmbeddedUrlLoader {
 public:
  KxEmbeddedUrlLoader();
  ~KxEmbeddedUrlLoader();
  KxEmbeddedUrlLoader(const KxEmbeddedUrlLoader&) = delete;
  KxEmbeddedUrlLoader& operator=(const KxEmbeddedUrlLoader&) = delete;

  void Load(KxDBInputFile& file);

 private:
  kstr::diag::KxLogger m_logger;
};

#endif
