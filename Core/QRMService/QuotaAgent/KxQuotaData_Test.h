#ifndef KXQUOTADATA_TEST_H
#define KXQUOTADATA_TEST_H

#include "KxQuotaData.h"

// Quota configuration set directly by its owner, with no broker connection:
// the quota agent's form when it runs for tests.
class KxQuotaData_Test : public KxQuotaData {
 public:
  explicit KxQuotaData_Test(kstr::diag::KxLogger* logger) : KxQuotaData(logger) {}

  // A network entry from address texts.
  static _networkRange Range(const char* first, const char* last, short minutes) {
    _networkRange r;
    r.beginIP = KxInetAddress(first);
    r.endIP = KxInetAddress(last);
    r.quotaTime = minutes;
    return r;
  }

  // 0 is stored as 1: the key never holds 0.
  void SetCurrentConfigKey(std::uint32_t key) { StoreConfigKey(key); }
  // A reload of the network list: replaces it and moves the key on.
  void ReplaceNetworks(networkVector_t networks) { ExchangeNetworks(networks); }
  void SetIntervalTime(short minutes) { KxQuotaData::SetIntervalTime(minutes); }
  // Moves the default-time version on, as a load would.
  void SetDefaultTime(short minutes) {
    KxQuotaData::SetDefaultTime(minutes);
    incrementCurDefaultTimeVer();
  }
};

#endif
