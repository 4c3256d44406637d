#include "KxBlockMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FakeClock.h"
#include "FakeService.h"
#include "KxBlockMapCleanup.h"
#include "KxBlockServerConfig.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxQRMSvrIniParameters.h"

namespace {

class BlockMapTest : public ::testing::Test {
 protected:
  BlockMapTest() { Fresh(); }
  ~BlockMapTest() override {
    Fresh();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  static void Fresh() {
    KxBlockMap& map = KxBlockMap::Itself();
    map.Clear();
    map.SetByteSourceForTests(nullptr);
    map.SetNextSequenceForTests(1);
    // Drop the creation records Clear leaves.
    KxQRMSvrIniParameters::setBlockMapTimeout(0);
    map.Cleanup();
    KxQRMSvrIniParameters::setBlockMapTimeout(120);
  }
  KxBlockMap& m_map = KxBlockMap::Itself();
};

TEST_F(BlockMapTest, IdsKeepTheirLayoutAndReadBack) {
  unsigned char byte = 0x05;
  m_map.SetByteSourceForTests([&] { return byte; });
  unsigned long id = 7;
  KxBlockMap::blockEntryRef_t entry = m_map.CreateBlockEntry(id);
  EXPECT_EQ(83886081ul, id);
  entry->SetUrl("http://blocked.example/");
  byte = 0x85;
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(18446744071645954050ul, id);  // sequence 2
  const std::string text = std::to_string(id);
  EXPECT_EQ(20u, text.size());
  EXPECT_TRUE(m_map.GetBlockEntry(std::strtoul(text.c_str(), nullptr, 10)).Get());
  EXPECT_EQ("http://blocked.example/", m_map.GetBlockEntry(83886081ul)->GetUrl());
  EXPECT_FALSE(m_map.GetBlockEntry(std::strtoul("x", nullptr, 10)).Get());

  m_map.SetNextSequenceForTests(16777215);
  byte = 0;
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(16777215ul, id);
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(1ul, id);

  // The kernel's byte leaves the C library's generator alone.
  m_map.SetByteSourceForTests(nullptr);
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(first, std::rand());
}

TEST_F(BlockMapTest, SizeStaysBoundedAlsoAfterClear) {
  m_map.SetByteSourceForTests([] { return static_cast<unsigned char>(0); });
  unsigned long id = 0;
  for (unsigned i = 0; i < KxBlockMap::s_maxMapSize + 1; ++i) m_map.CreateBlockEntry(id);
  EXPECT_EQ(50001u, m_map.Size());
  m_map.CreateBlockEntry(id);
  EXPECT_EQ(50001u, m_map.Size());
  EXPECT_FALSE(m_map.GetBlockEntry(1).Get());  // the oldest went
  EXPECT_TRUE(m_map.Clear());
  EXPECT_FALSE(m_map.Clear());
  std::size_t largest = 0;
  for (unsigned i = 0; i < KxBlockMap::s_maxMapSize + 2; ++i) {
    m_map.CreateBlockEntry(id);
    largest = std::max(largest, m_map.Size());
  }
  EXPECT_EQ(50001u, largest);
}

TEST_F(BlockMapTest, CleanupByAge) {
  kxtest::FakeClock clock(1797242400);
  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  clock.Set(1797242400 + 119);
  m_map.Cleanup();
  EXPECT_TRUE(m_map.GetBlockEntry(id).Get());
  clock.Set(1797242400 + 120);
  m_map.Cleanup();
  EXPECT_FALSE(m_map.GetBlockEntry(id).Get());
  m_map.CreateBlockEntry(id);
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  m_map.Cleanup();
  EXPECT_EQ(0u, m_map.Size());
}

TEST_F(BlockMapTest, CleanupThreadStopsWithoutAFinalPass) {
  {
    KxBlockMapCleanup never(1, 1);
    never.Stop();
    never.Start();
    KxThread::WaitForThread(&never);
    EXPECT_EQ(0u, never.Passes());
  }
  KxBlockMapCleanup sleeper(1000, 5);
  sleeper.Start();
  while (!sleeper.HasBegunRunning()) KxThread::YieldThread();
  sleeper.Stop();
  KxThread::WaitForThread(&sleeper);
  EXPECT_FALSE(sleeper.GetRunning());
  EXPECT_EQ(0u, sleeper.Passes());

  unsigned long id = 0;
  m_map.CreateBlockEntry(id);
  KxQRMSvrIniParameters::setBlockMapTimeout(0);
  auto quick = std::make_unique<KxBlockMapCleanup>(1, 1);
  quick->Start();
  while (quick->Passes() == 0) KxThread::YieldThread();
  EXPECT_EQ(0u, m_map.Size());
  // Destruction ends the thread before the object goes.
  quick.reset();
}

TEST_F(BlockMapTest, BlockServerConfigReadsItsService) {
  kxtest::ScriptedBlockMsgConfig service;
  kxtest::FakeService<KxBlockMsgConfigBase> fake(&service);
  HttpBlockMsgConfig_wt config;
  config.httpUseDefault = false;
  config.httpUrl = L"http://blockhost.example/p";
  config.ftpUrl = L"ftp://f/";
  config.tolmerinLinkEnabled = true;
  service.Set(config, 5);
  {
    KxBlockServerConfig settings;
    settings.SetYourself();
    EXPECT_EQ(&settings, KxBlockServerConfig::Published());
    EXPECT_EQ((std::vector<KxWString>{L"/QRMServer/Global/BlockMessages/HTTP/", L"Connection"}), service.Keys());
    EXPECT_TRUE(settings.UseHttpDefaultBlockPage());
    EXPECT_EQ("", settings.GetCustomHttpUrl());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname(""));

    service.Set(config);
    service.Fire(L"/QRMServer/Global/BlockMessages/HTTP/");
    EXPECT_FALSE(settings.UseHttpDefaultBlockPage());
    EXPECT_TRUE(settings.UseFtpDefaultBlockPage());
    EXPECT_EQ("http://blockhost.example/p", settings.GetCustomHttpUrl());
    EXPECT_EQ("ftp://f/", settings.GetCustomFtpUrl());
    EXPECT_TRUE(settings.IsTolmerinLinkEnabled());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname("blockhost.example"));
    EXPECT_FALSE(settings.CheckCustomBlockPageHostname("BlockHost.example"));

    service.Set(config, 5);
    settings.ConnectionCallback(KxRemoteObject::CONNECTION_LOST);
    EXPECT_EQ("http://blockhost.example/p", settings.GetCustomHttpUrl());
    settings.ConnectionCallback(KxRemoteObject::CONNECTED);
    EXPECT_EQ("", settings.GetCustomHttpUrl());
    EXPECT_TRUE(settings.UseHttpDefaultBlockPage());
    EXPECT_TRUE(settings.CheckCustomBlockPageHostname("blockhost.example"));
  }
  EXPECT_TRUE(service.Keys().empty());
  EXPECT_EQ(nullptr, KxBlockServerConfig::Published());
}

}  // namespace
