#ifndef KXUSERIDENTIFICATIONCONFIGBASE_H
#define KXUSERIDENTIFICATIONCONFIGBASE_H

#include <cstdint>
#include <vector>

#include "KxCommStream.h"
#include "KxInetAddress.h"
#include "KxService.h"

// Authentication types of the selective-authentication client list.
enum KxSelectiveAuthType : std::int32_t {
  AUTH_DEFAULT = 0,
  NEVER_AUTH_IGNORE_XID = 1,
  ALWAYS_AUTH_IGNORE_XID = 2,
  NEVER_AUTH_IF_XID_FAILS = 3,
  ALWAYS_AUTH_IF_XID_FAILS = 4,
};

struct SelectiveAuthEntry_wt {
  KxInetAddress startIP;
  KxInetAddress endIP;
  KxSelectiveAuthType type = AUTH_DEFAULT;
};

struct SelectiveAuthConfig_wt {
  std::vector<SelectiveAuthEntry_wt> selectiveAuthClientList;
};

// Wire form: a u32 entry count, then per entry the start and end address
// (the stream's address form) and an i32 type. The count is checked against
// the bytes left before anything is allocated.
KxCommStream& operator<<(KxCommStream& s, const SelectiveAuthConfig_wt& config);
KxCommStream& operator>>(KxCommStream& s, SelectiveAuthConfig_wt& config);

// The user-identification configuration (service
// "KxUserIdentificationConfig"). Callback keys: "SelectiveAuth" (the client
// list changed; the notification carries the whole record) and
// "Connection".
class KxUserIdentificationConfigBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxUserIdentificationConfig"; }
  KxString GetName() override { return GetServiceName(); }
  // 0 and the current record, or a non-zero code.
  virtual KxErrorCode GetSelectiveAuthConfig(SelectiveAuthConfig_wt& config) = 0;
};

#endif
