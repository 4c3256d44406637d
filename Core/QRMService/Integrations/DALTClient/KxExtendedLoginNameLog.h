#ifndef KXEXTENDEDLOGINNAMELOG_H
#define KXEXTENDEDLOGINNAMELOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"
#include "KxUTF8String.h"

// The login name of the user (type 7). Data: string login name (UTF-8).
class KxExtendedLoginNameLog : public KxExtendedLog {
 public:
  KxExtendedLoginNameLog() : KxExtendedLog(eLoginName) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedLoginNameLog Record Type"
  // when its type is another.
  explicit KxExtendedLoginNameLog(const KxExtendedLog& source);
  ~KxExtendedLoginNameLog() override = default;

  int Decode() override;
  int Encode() override;

  KxUTF8String m_loginName;
};

#endif
