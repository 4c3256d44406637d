#ifndef KXBROKERTESTSUPPORT_H
#define KXBROKERTESTSUPPORT_H

// Test seams of the broker agent (included by tests only).

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "BrokerFixture.h"
#include "KxArbiterConfigBase.h"
#include "KxBROVLEPassword.h"
#include "KxServiceImpl.h"
#include "KxUTF8String.h"

namespace kxtest {

// The broker daemon's configuration service, scripted by the test: by
// default its connection record names the fixture's broker and user.
class FakeArbiterConfig : public KxServiceImpl<KxArbiterConfigBase> {
 public:
  FakeArbiterConfig() {}
  explicit FakeArbiterConfig(BrokerFixture& fx)
      : FakeArbiterConfig(fx.Host(), fx.Port(), BrokerFixture::kUser, BrokerFixture::kPassword) {}
  // Names the broker at `host`:`port` and logs on as `user`.
  FakeArbiterConfig(const std::string& host, std::uint16_t port, const std::string& user,
                    const std::string& password) {
    m_info.host = makeWideString(host);
    m_info.port = port;
    m_info.username = makeWideString(user);
    m_info.password = KxBROVLEPassword(makeWideString(password), false).GetEncryptedPassword();
    m_info.language = L"en";
    m_info.country = L"US";
    m_info.waitTime = 2;
    m_info.retryTime = 0;
  }
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  int GetBrokerInstances(BrokerPriorityList_wt& brokers) override {
    ++m_listReads;
    brokers = m_brokers;
    return m_listStatus;
  }
  int GetConnectionInfo(ConnectionInfo_wt& info) override {
    info = m_info;
    return m_infoStatus;
  }

  BrokerPriorityList_wt m_brokers;
  int m_listStatus = 0;
  ConnectionInfo_wt m_info;
  int m_infoStatus = 0;
  std::atomic<int> m_listReads{0};
};

}  // namespace kxtest

#endif
