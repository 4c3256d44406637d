#ifndef KXQUOTAAGENTTESTSUPPORT_H
#define KXQUOTAAGENTTESTSUPPORT_H

// Tests only: a quota agent with its neighbours (state agent on an in-memory
// state server, policy agent with a policy set), in a temporary working
// directory at 2024-03-10 15:00:00 UTC.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "FakeClock.h"
#include "KxPolicyAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaAgent.h"
#include "KxQuotaData_Test.h"
#include "KxStateAgent.h"
#include "KxStateServerFake.h"
#include "ResetPlatform.h"
#include "ScopedTimeZone.h"
#include "TempCwd.h"

namespace kxtest {

constexpr std::time_t kToday15h = 1710082800;  // 2024-03-10 15:00:00 UTC
constexpr std::time_t kMidnight = 1710028800;  // 2024-03-10 00:00:00 UTC

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QuotaAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxQRMSvrIniParameters::setStateServer("127.0.0.1", m_server.port(), 2000, 2);
    m_state = std::make_unique<KxStateAgent>();
    m_state->setYourself();
    m_state->init();
    m_policy = std::make_unique<KxPolicyAgent>();
    m_policy->setYourself();
    m_policy->SetDataForTests(std::make_unique<KxPolicySetData>());
    m_agent = std::make_unique<KxQuotaAgent>(true);
    m_agent->setYourself();
  }
  void TearDown() override {
    m_agent.reset();
    m_policy.reset();
    m_state.reset();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  // Dates the persistence file at the fake clock's now, as if written then.
  void DateFileNow() {
    const timespec now = m_clock.Now();
    const timespec times[2] = {now, now};
    ASSERT_EQ(::utimensat(AT_FDCWD, surferFile, times, 0), 0);
  }
  KxQuotaData_Test& Config() { return static_cast<KxQuotaData_Test&>(*m_agent->m_quotaConfigData); }

  ScopedTimeZone m_tz{"UTC"};
  FakeClock m_clock{kToday15h};
  TempCwd m_cwd;
  InMemoryStateServer m_server;
  std::unique_ptr<KxStateAgent> m_state;
  std::unique_ptr<KxPolicyAgent> m_policy;
  std::unique_ptr<KxQuotaAgent> m_agent;
};

}  // namespace kxtest

#endif
