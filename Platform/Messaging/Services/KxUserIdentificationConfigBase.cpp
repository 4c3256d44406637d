/*
 * Carries the selective-authentication client list over the message stream, with both operators
 * handling the fields in the same order.
 */
#include "KxUserIdentificationConfigBase.h"

KxCommStream& operator<<(KxCommStream& s, const SelectiveAuthConfig_wt& config) {
  s << static_cast<uint32_t>(config.selectiveAuthClientList.size());
  for (const SelectiveAuthEntry_wt& e : config.selectiveAuthClientList) {
    s << e.startIP << e.endIP << static_cast<int32_t>(e.type);
  }
  return s;
}

KxCommStream& operator>>(KxCommStream& s, SelectiveAuthConfig_wt& config) {
  const uint32_t count = s.ReadCount(2 * KxCommStream::GetSize(KxInetAddress()) + KxCommStream::GetSize(int32_t()));
  std::vector<SelectiveAuthEntry_wt> list(count);
  for (SelectiveAuthEntry_wt& e : list) {
    int32_t type = 0;
    s >> e.startIP >> e.endIP >> type;
    e.type = static_cast<KxSelectiveAuthType>(type);
  }
  // Swapped in last, so an exception thrown while reading the entries leaves `config` with its old
  // list.
  config.selectiveAuthClientList.swap(list);
  return s;
}
