#ifndef KXEXTENDEDBLOCKLOG_H
#define KXEXTENDEDBLOCKLOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"

// A keyword block (type 1). Data: string keyword.
class KxExtendedBlockLog : public KxExtendedLog {
 public:
  KxExtendedBlockLog() : KxExtendedLog(eBlock) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedBlockLog Record Type"
  // when its type is another.
  explicit KxExtendedBlockLog(const KxExtendedLog& source);
  ~KxExtendedBlockLog() override = default;

  int Decode() override;
  int Encode() override;

  std::string m_keyword;
};

#endif
