#ifndef KXEXTENDEDREFERERURLLOG_H
#define KXEXTENDEDREFERERURLLOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"

// The referrer URL (type 6). Data: string URL.
class KxExtendedRefererUrlLog : public KxExtendedLog {
 public:
  KxExtendedRefererUrlLog() : KxExtendedLog(eRefererUrl) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedRefererUrlLog Record Type"
  // when its type is another.
  explicit KxExtendedRefererUrlLog(const KxExtendedLog& source);
  ~KxExtendedRefererUrlLog() override = default;

  int Decode() override;
  int Encode() override;

  std::string m_refererUrl;
};

#endif
