#ifndef KXG11NSTRINGLOADER_H
#define KXG11NSTRINGLOADER_H

#include "KxLogger.h"
#include "KxWString.h"

class KxDBInputFile;
class KxDBSaver;

// Reads the numbered texts of section 293 and keeps, for each number below
// 1000, the text in the product language (empty when it has none) in the
// saver's string list, which it empties first. Created, used once and
// destroyed on the loading thread.
class KxG11nStringLoader {
 public:
  KxG11nStringLoader();
  ~KxG11nStringLoader();
  KxG11nStringLoader(const KxG11nStringLoader&) = delete;
  KxG11nStringLoader& operator=(const KxG11nStringLoader&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);
  // `length` bytes at the current position, decoded from UTF-8 up to the
  // first zero byte.
  void LoadString(KxDBInputFile& file, unsigned long length, KxWString& text) const;

 private:
  mutable kstr::diag::KxLogger m_logger;
};

#endif
