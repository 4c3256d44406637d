// The host application in UID mode and in framework mode against the
// policy-server simulator and fakes.

#include "KxDirHost.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "BrovleSimReset.h"
#include "FakeService.h"
#include "KxBrovleSimStore.h"
#include "KxDAService.h"
#include "KxDASScheduler.h"
#include "KxFileSystem.h"
#include "KxServiceImpl.h"
#include "KxSimDASConfiguration.h"
#include "KxSimLocator.h"
#include "KxSimPolicyService.h"
#include "KxSimServerManager.h"
#include "KxUniqueID.h"
#include "NullDAService.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "StatusProbe.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

// Atomic because the signal handler changes them while the test polls them.
std::atomic<int> g_usr1{0}, g_usr2{0};

// Counts instead of setting a flag, so a test can tell one signal from two. The C linkage suits a
// function passed to sigaction.
extern "C" void CountSignal(int signal) {
  if (signal == SIGUSR1) ++g_usr1;
  if (signal == SIGUSR2) ++g_usr2;
}

// Counts SIGUSR1 and SIGUSR2 while it lives.
class SignalCounter {
 public:
  // The counters go to 0 before the handlers are in place, so signals of an earlier test are not
  // counted. An instance must exist before RunApp signals this process, since the default action
  // of both signals is to end it.
  SignalCounter() {
    g_usr1 = 0;
    g_usr2 = 0;
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &m_old1);
    sigaction(SIGUSR2, &action, &m_old2);
  }
  // Puts the earlier handlers back, so the counting ends with the object.
  ~SignalCounter() {
    sigaction(SIGUSR1, &m_old1, nullptr);
    sigaction(SIGUSR2, &m_old2, nullptr);
  }

 private:
  struct sigaction m_old1 {}, m_old2 {};
};

// A directory agent whose Open answers what it is told.
class FakeDAService : public kxtest::NullDAService {
 public:
  // The call is counted even when it is refused. With a code set, the base Open is skipped and the
  // service does not become open.
  KxErrorCode Open() override {
    ++opens;
    return openCode ? openCode : KxServiceImpl<KxDAServiceBase>::Open();
  }
  KxErrorCode Close() override {
    ++closes;
    return KxServiceImpl<KxDAServiceBase>::Close();
  }
  KxErrorCode openCode = 0;
  std::atomic<int> opens{0}, closes{0};
};

// A policy service that never reports itself connected.
class SilentPolicyService : public KxSimPolicyService {
 public:
  // Calls the general implementation directly and so passes over the simulator's own, which leaves
  // the host's waiter without a connected status.
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* cb) override {
    return KxServiceImpl<KxPolicyServiceBase>::RegisterCallback(key, cb);
  }
};

using kxtest::StatusProbe;

// Resets on both sides of a test: what an earlier test left is gone at the start, and nothing is
// passed on at the end.
struct PlatformReset {
  PlatformReset() { kxtest::ResetPlatform(); }
  ~PlatformReset() { kxtest::ResetPlatform(); }
};

class DirHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wait time of 0 minutes keeps the waits in SetupCommFramework short, which matters for
    // the test whose policy service does not connect.
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n"
                                      "LocalServerIP=10.0.0.5\n");
    // Framework-mode services do not start their scheduler here.
    KxDAService::SetStartHook([](KxDASScheduler&) { return KxErrorCode(0); });
  }
  // Must run before the host is built, as the mode is read in its constructor. A null value writes
  // a "das.ini" that has the section but not the mode key.
  void WriteMode(const char* value) {
    if (value) {
      kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", value}}}});
    } else {
      kxtest::WriteIni("das.ini", {{"DAS", {{"MaxThreads", "2"}}}});
    }
  }
  // Keeps both output streams in `out` and `err` for the checks that follow. The result stays an
  // int, so -2 and -3 can be compared as they are.
  int Run(KxDirHost& host) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = host.RunApp();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return result;
  }
  // Stop comes first because it still needs the framework to deregister the receiver; Shutdown
  // then closes it.
  void StopQuietly(KxDirHost& host) {
    testing::internal::CaptureStdout();
    host.Stop();
    host.Shutdown();
    testing::internal::GetCapturedStdout();
  }

  // Declared first, so it is built before the other members and destroyed after them; the last
  // reset happens when the temporary directory object is already gone.
  PlatformReset reset;
  kxtest::TempCwd cwd;
  KxSimServerManager& serverManager = KxSimServerManager::Instance();
  std::string out, err;
};

TEST_F(DirHostTest, ModeIsUIDExactlyForOne) {
  // Leading blanks and a plus sign pass, as strtoll accepts them. 4294967297 is 2^32 + 1 and would
  // become 1 if it were cut to 32 bits.
  const struct {
    const char* value;
    bool uid;
  } cases[] = {{nullptr, false}, {"0", false}, {" 1", true}, {"abc", false}, {"2", false}, {"+1", true},
               // as the directory agent's reader takes the key: the whole value, no wrap
               {"1x", false}, {"4294967297", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no key)");
    WriteMode(c.value);
    // A new host for each case, because the mode does not change after construction.
    KxDirHost host;
    EXPECT_EQ(host.IsUIDMode(), c.uid);
  }
  kxtest::WriteFile("das.ini", "");
  // The file is removed again, so the next host finds none at all, unlike the first case, where
  // only the key is missing.
  KxFileSystem::RemoveIfExists("das.ini");
  KxDirHost noFile;
  EXPECT_FALSE(noFile.IsUIDMode());
}

TEST_F(DirHostTest, UIDModeRunsTheServiceDirectly) {
  WriteMode("1");
  kxtest::WriteFile("das.json", R"({"ldap_forest": []})");
  SignalCounter signals;
  KxDirHost host;
  ASSERT_TRUE(host.IsUIDMode());
  // In this mode both operations return 0 before any work, so the server manager sees no call and
  // no key file appears.
  EXPECT_EQ(host.InstallApp(), 0u);
  EXPECT_EQ(host.UninstallApp(), 0u);
  EXPECT_TRUE(serverManager.Calls().empty());
  EXPECT_FALSE(KxFileSystem::Exists("kestrion.key"));

  // The test names its own process as the one to signal, so SignalCounter sees what RunApp sends.
  host.SetExtendedStart(getpid());
  EXPECT_EQ(Run(host), 0);
  ASSERT_NE(host.GetUIDService(), nullptr);
  // Polled, because the signal may be handled a little after RunApp returns.
  EXPECT_TRUE(kxtest::WaitFor([] { return g_usr1.load() == 1; }));
  EXPECT_EQ(g_usr2.load(), 0);
  KxDAService* first = host.GetUIDService();
  host.Stop();
  EXPECT_EQ(host.GetUIDService(), nullptr);
  EXPECT_FALSE(host.IsStarted());
  // Stop cleared the pointer and the started flag, so the same host can run again.
  EXPECT_EQ(Run(host), 0);  // a new service object
  EXPECT_NE(host.GetUIDService(), nullptr);
  (void)first;
  StopQuietly(host);
  EXPECT_EQ(host.GetVersion(), "1.0");
  EXPECT_EQ(host.GetAppName(), L"KxDirHost");
}

TEST_F(DirHostTest, FrameworkModeStartsRegistersAndStops) {
  WriteMode("0");
  FakeDAService agent;
  kxtest::FakeService<KxDAServiceBase> fake(&agent);
  // Stored beforehand so that the StopServer call at the end can be recognised by it.
  KxUniqueID::GetUIDInstance()->SetDASUID(L"das-uid");
  SignalCounter signals;
  KxDirHost host;
  host.SetExtendedStart(getpid());
  // The captured error output is printed if the start fails, since Run has taken it off the
  // console.
  ASSERT_EQ(Run(host), 0) << err;
  EXPECT_NE(out.find("Connecting to Policy Server on 127.0.0.1:18001"), std::string::npos);
  EXPECT_NE(out.find(std::string(52, 'X') + "\n   Directory Aggregation Service...\n"), std::string::npos);
  EXPECT_TRUE(serverManager.Called("StartServer KxDirHost"));
  EXPECT_TRUE(serverManager.Called("RegisterCallback Connection"));
  EXPECT_EQ(agent.opens.load(), 1);
  EXPECT_TRUE(host.IsStarted());
  EXPECT_TRUE(kxtest::WaitFor([] { return g_usr1.load() == 1; }));

  // Status messages are answered with a u32 0; others are ignored.
  StatusProbe probe;
  KxSmartProxy<KxCommFramework> framework(LOCAL);
  KxObjectAddress probeAddress;
  ASSERT_EQ(framework->RegisterReceiver(&probe, probeAddress), 0u);
  // The second argument is the sender, so the reply goes to the probe. The target is left empty
  // because Receive is called directly and not through the framework.
  KxMessage request(KxObjectAddress(), probeAddress, 41, 0, KxMessage::STATUS);
  EXPECT_EQ(host.Receive(request), 0u);
  ASSERT_TRUE(kxtest::WaitFor([&] { return probe.Count() == 1; }));
  KxMessage reply = probe.Last();
  EXPECT_EQ(reply.GetType(), uint32_t(KxMessage::METHOD_RETURN));
  // The reply must carry the ID of the request and a body of 4 bytes, the size of one u32.
  EXPECT_EQ(reply.GetId(), 41u);
  EXPECT_EQ(reply.GetBodySize(), 4u);
  KxMessage other(KxObjectAddress(), probeAddress, 42, 0, KxMessage::METHOD);
  EXPECT_EQ(host.Receive(other), 0u);
  // Waits 50 ms for a second reply that must not come, so here false is the good result.
  EXPECT_FALSE(kxtest::WaitFor([&] { return probe.Count() > 1; }, 50));
  framework->DeregisterReceiver(probeAddress);

  // A moved server manager is told again that the host runs.
  const size_t starts = serverManager.Calls().size();
  // Only OBJECT_MOVED leads to a new StartServer; for CONNECTED the number of calls must stay the
  // same.
  host.ConnectionCallback(KxRemoteObject::CONNECTED);
  EXPECT_EQ(serverManager.Calls().size(), starts);
  host.ConnectionCallback(KxRemoteObject::OBJECT_MOVED);
  // rfind with position 0 finds the text only at the very beginning, so this checks how the last
  // call starts.
  EXPECT_EQ(serverManager.Calls().back().rfind("StartServer KxDirHost", 0), 0u);

  StopQuietly(host);
  EXPECT_EQ(agent.closes.load(), 1);
  EXPECT_TRUE(serverManager.Called("DeregisterCallback Connection"));
  // StopServer has to be the last call, which also shows that the callback was deregistered before
  // it.
  EXPECT_EQ(serverManager.Calls().back().rfind("StopServer KxDirHost", 0), 0u);
  EXPECT_NE(serverManager.Calls().back().find("das-uid"), std::string::npos);
  EXPECT_FALSE(host.IsStarted());
  const size_t calls = serverManager.Calls().size();
  host.Stop();  // not started: nothing
  EXPECT_EQ(serverManager.Calls().size(), calls);
}

TEST_F(DirHostTest, FrameworkModeFailures) {
  WriteMode(nullptr);
  FakeDAService agent;
  kxtest::FakeService<KxDAServiceBase> fake(&agent);
  SignalCounter signals;
  {
    SCOPED_TRACE("StartServer refused: its code, the service still opened, SIGUSR2");
    // The code fits a positive int, so it comes through the cast in RunApp unchanged.
    serverManager.SetCode("StartServer", 0x31970009);
    KxDirHost host;
    host.SetExtendedStart(getpid());
    EXPECT_EQ(Run(host), 0x31970009);
    EXPECT_NE(err.find("!!!! Failed to Start Directory Agent in the server manager\n\n"), std::string::npos);
    EXPECT_EQ(agent.opens.load(), 1);
    EXPECT_TRUE(host.IsStarted());
    EXPECT_TRUE(kxtest::WaitFor([] { return g_usr2.load() == 1; }));
    // The simulator is shared by the blocks, so the refusal is taken back before the host stops
    // and the next block starts.
    serverManager.SetCode("StartServer", 0);
    StopQuietly(host);
  }
  {
    SCOPED_TRACE("the service does not open: -2, no signal");
    // Any code other than 0 would do: RunApp answers -2 whatever Open returned.
    agent.openCode = 9;
    KxDirHost host;
    host.SetExtendedStart(getpid());
    EXPECT_EQ(Run(host), -2);
    EXPECT_NE(err.find("!!!! Failed to open Directory Agent\n\n"), std::string::npos);
    EXPECT_FALSE(host.IsStarted());
    // The counters still hold the one SIGUSR2 of the block before, so a sum above 1 would mean a
    // new signal.
    EXPECT_FALSE(kxtest::WaitFor([] { return g_usr1.load() + g_usr2.load() > 1; }, 100));
    agent.openCode = 0;
    StopQuietly(host);
  }
  {
    SCOPED_TRACE("a policy service that never connects: located, reopened, -3");
    SilentPolicyService silent;
    kxtest::FakeService<KxPolicyServiceBase> quiet(&silent);
    Json::Value locator(Json::objectValue);
    // The locator needs an address to give; without one SetupCommFramework could end with the
    // locator's error before its second wait and the -3.
    locator["location"] = "10.9.8.7:18001";
    KxBrovleSimStore::Instance().SetSection("locator", locator);
    KxDirHost host;
    EXPECT_EQ(Run(host), -3);
    // The locator is asked once, however the second attempt ends.
    EXPECT_EQ(KxSimLocator::Instance().Calls(), 1);
    EXPECT_NE(err.find("Can't connect to Policy Server\n\n"), std::string::npos);
    EXPECT_FALSE(host.IsStarted());
    StopQuietly(host);
  }
}

TEST_F(DirHostTest, InstallCreatesTheUniqueIdFirstAndTheKeyFile) {
  WriteMode("0");
  Json::Value das(Json::objectValue);
  das["days"] = 127;
  KxBrovleSimStore::Instance().SetSection("das", das);
  KxSimDASConfiguration& configuration = KxSimDASConfiguration::Instance();
  {
    SCOPED_TRACE("the id cannot be stored");
    // The folder does not exist, so the ID can be created but not stored, and InstallApp must
    // treat that as having none.
    KxUniqueID unwritable("no-such-folder/kestrion.ini");
    // Takes the place of the process's instance for this block only; the installation further down
    // uses the usual one again.
    kxtest::ScopedSingleton<KxUniqueID> ids(&unwritable);
    KxDirHost host;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const KxErrorCode refused = host.InstallApp();
    testing::internal::GetCapturedStdout();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, static_cast<KxErrorCode>(-2));
    EXPECT_NE(stderrText.find("Failed to create UID\n"), std::string::npos) << stderrText;
    // Shows the order of the steps: without a stored ID, neither the configuration is read nor the
    // key file created.
    EXPECT_FALSE(configuration.Called("GetDASConfig"));
    EXPECT_FALSE(KxFileSystem::Exists("kestrion.key"));
    host.Shutdown();
  }
  KxDirHost host;
  testing::internal::CaptureStdout();
  const KxErrorCode installed = host.InstallApp();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(installed, 0u);
  const KxWString uid = KxUniqueID::GetUIDInstance()->GetDASUID();
  EXPECT_FALSE(uid.empty());
  ASSERT_EQ(configuration.StatusWrites().size(), 1u);
  // The time stamp is taken during the installation, so a few seconds of difference are allowed.
  EXPECT_NEAR(configuration.StatusWrites()[0].timestamp, static_cast<double>(time(nullptr)), 5.0);
  EXPECT_TRUE(serverManager.Called("InstallApplication KxDirHost"));
  struct stat64 key {};
  KxFileSystem::Stat("kestrion.key", key);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(key.st_mode & 0777, 0600u);

  // A second install keeps the id and the key.
  std::ifstream keyIn("kestrion.key", std::ios::binary);
  // The bytes are random, so they are kept here to be compared with the file after the second
  // installation.
  const std::string keyBytes((std::istreambuf_iterator<char>(keyIn)), std::istreambuf_iterator<char>());
  testing::internal::CaptureStdout();
  const KxErrorCode again = host.InstallApp();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(again, KX_SM_ALREADY_INSTALLED);  // the server manager's answer is the result
  EXPECT_EQ(KxUniqueID::GetUIDInstance()->GetDASUID(), uid);
  std::ifstream keyAgain("kestrion.key", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keyAgain)), std::istreambuf_iterator<char>()), keyBytes);

  testing::internal::CaptureStdout();
  const KxErrorCode uninstalled = host.UninstallApp();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(uninstalled, 0u);
  EXPECT_TRUE(serverManager.Called("RemoveApplication KxDirHost"));
  // Uninstalling removes the stored ID, so a later installation would create a new one.
  EXPECT_TRUE(KxUniqueID::GetUIDInstance()->GetDASUID().empty());
  EXPECT_FALSE(keyBytes.empty());
  host.Shutdown();
}

}  // namespace
