/*
 * Drives the service frame through start-up, server location, running and installation against
 * simulated platform services. A test prepares the ini file and the simulator store, builds a
 * TestFrame and calls its entry points, then compares exit codes, captured output, log and event
 * entries and the calls that the client and the simulators recorded. The simulators are shared by
 * the whole process, so what one block sets is still there for the next; the blocks of a test
 * therefore depend on their order and put back what a later one needs.
 */
#include "PolicyServerClientApplication.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrovleSimReset.h"
#include "EventLogCapture.h"
#include "FakeService.h"
#include "KxBrovleLocator.h"
#include "KxBrovleSimStore.h"
#include "KxSimLocator.h"
#include "KxSimPolicyService.h"
#include "KxSimServerManager.h"
#include "LogCapture.h"
#include "StatusProbe.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

// A client that records its lifecycle calls and throws where asked.
class RecordingClient : public IPolicyServerClient {
 public:
  void Install() override { Call("Install"); }
  void Uninstall() override { Call("Uninstall"); }
  void Upgrade() override { Call("Upgrade"); }
  void Init() override { Call("Init"); }
  void Start() override { Call("Start"); }
  void Stop() override { Call("Stop"); }
  void Shutdown() override { Call("Shutdown"); }
  // Compared with the whole method name, and it stays set, so a repeated call throws again.
  std::string throwIn;
  std::vector<std::string> calls;

 private:
  // Records before it throws, so a failing step still shows in the list: with throwIn "Start" the
  // list holds "Init" and "Start" before the frame reacts.
  void Call(const std::string& name) {
    calls.push_back(name);
    if (name == throwIn) throw std::logic_error(name + " broke");
  }
};

// The frame with its unique id kept in memory.
class TestFrame : public PolicyServerClientApplication {
 public:
  // The base owns the client, so the pointer kept here must not be deleted and is valid only as
  // long as the frame. The base is built before the members, which is why it can already be asked
  // for the client; the cast holds because the object passed in is a RecordingClient.
  TestFrame()
      : PolicyServerClientApplication(L"Test Frame", new RecordingClient),
        client(static_cast<RecordingClient*>(getPolicyServerClient())) {}
  const KxWString GetApplicationUid() override { return uid; }
  bool SetApplicationUid(const KxWString& u) override {
    uid = u;
    return true;
  }
  // Clears the stored id whatever id is passed, so an empty uid after an uninstall shows that the
  // frame called this.
  bool RemoveApplicationUid(const KxWString&) override {
    uid.clear();
    return true;
  }
  const KxObjectAddress& Address() const { return m_address; }
  RecordingClient* client;
  KxWString uid;
};

using kxtest::StatusProbe;

// A policy service that never reports itself connected.
class SilentPolicyService : public KxSimPolicyService {
 public:
  // The qualified call goes straight to the KxServiceImpl base and past KxSimPolicyService, so a
  // frame waiting for its connection gets no report from this service.
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* cb) override {
    return KxServiceImpl<KxPolicyServiceBase>::RegisterCallback(key, cb);
  }
};

// Resets the platform before the captures below attach, and after they go.
struct PlatformReset {
  PlatformReset() { kxtest::ResetPlatform(); }
  ~PlatformReset() { kxtest::ResetPlatform(); }
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state in which start-up succeeds. Tests that need another one overwrite the file or the
    // store section afterwards.
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n");
    Json::Value apps(Json::objectValue);
    // The key must equal the name TestFrame passes to its base, or the frame finds no id.
    apps["Test Frame"] = "uid-from-server";
    KxBrovleSimStore::Instance().SetSection("applications", apps);
  }

  // Fills out and err anew on each run, so check them before the next one. GoogleTest allows one
  // capture per stream at a time, so don't call this while a test is capturing either stream
  // itself.
  int Run(TestFrame& frame) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = frame.RunApp();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return result;
  }

  // Must stay the first member: members are built in this order and destroyed in reverse, which
  // puts one reset before the captures exist and the other after they are gone.
  PlatformReset reset;
  kxtest::TempCwd cwd;
  kxtest::LogCapture log{"Test Frame"};
  kxtest::EventLogCapture events;
  KxSimServerManager& serverManager = KxSimServerManager::Instance();
  std::string out, err;
};

// The server connects during the first wait, so the locator is not asked at all. The frame starts
// with no id, so the one it ends with came from the store.
TEST_F(FrameTest, StartsWhenThePolicyServerConnects) {
  TestFrame frame;
  EXPECT_EQ(Run(frame), 0);
  EXPECT_NE(out.find("Connecting to Policy Server on 127.0.0.1:18001"), std::string::npos);
  EXPECT_NE(out.find("RunApp() - InitBaseServices() finished with: 0"), std::string::npos);
  EXPECT_EQ(frame.client->calls, (std::vector<std::string>{"Init", "Start"}));
  EXPECT_EQ(KxSimLocator::Instance().Calls(), 0);
  EXPECT_EQ(frame.uid, L"uid-from-server");
  EXPECT_TRUE(serverManager.Called("StartServer Test Frame"));
  EXPECT_TRUE(serverManager.Called("RegisterCallback Connection"));
}

TEST_F(FrameTest, StartUpFailures) {
  {
    // Without a Name the frame gives up before it touches the client.
    SCOPED_TRACE("no policy server in kestrion.ini");
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nPort=18001\n");
    TestFrame frame;
    EXPECT_EQ(Run(frame), 1);
    EXPECT_NE(err.find("Error reading \"kestrion.ini\" file"), std::string::npos);
    EXPECT_TRUE(frame.client->calls.empty());
  }
  // Restores the complete file for the blocks below.
  kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n");
  {
    SCOPED_TRACE("no id stored and none from the server manager");
    // Neither the frame nor the store has an id now. The logged error code is 0, so it is the
    // empty id alone that ends the run.
    KxBrovleSimStore::Instance().SetSection("applications", Json::Value(Json::objectValue));
    TestFrame frame;
    EXPECT_EQ(Run(frame), 1);
    EXPECT_TRUE(log.Contains("cannot run. Application ID is empty or error getting UID. Error code = 0"));
    EXPECT_TRUE(frame.client->calls.empty());
  }
  // The last block starts without a stored id and would otherwise end the same way as the one
  // above.
  Json::Value apps(Json::objectValue);
  apps["Test Frame"] = "uid-from-server";
  KxBrovleSimStore::Instance().SetSection("applications", apps);
  {
    SCOPED_TRACE("client Init throws");
    TestFrame frame;
    frame.uid = L"stored";
    frame.client->throwIn = "Init";
    // Open returns the specific code, while RunApp turns the same failure into exit code 1.
    EXPECT_EQ(frame.Open(), 0x412C0012u);
    EXPECT_EQ(Run(frame), 1);
    EXPECT_TRUE(events.HasEvent(0x41990008));
    EXPECT_TRUE(log.Contains("Test Frame failed to initalize Init broke"));
  }
  {
    SCOPED_TRACE("StartServer refused");
    // The code stays in the shared simulator until it is set back to 0 below; left in place, it
    // would end the next block before the client's Start. The log shows it in hexadecimal without
    // the prefix.
    serverManager.SetCode("StartServer", 0x31970009);
    TestFrame frame;
    frame.uid = L"stored";
    EXPECT_EQ(Run(frame), 1);
    EXPECT_TRUE(events.HasEvent(0x41990004));
    EXPECT_TRUE(log.Contains("Cannot run.  StartServer call error code = 31970009"));
    serverManager.SetCode("StartServer", 0);
  }
  {
    SCOPED_TRACE("client Start throws");
    TestFrame frame;
    frame.client->throwIn = "Start";
    // Unlike the failures above, which give 1, a failed Start returns its own code as the exit
    // code.
    EXPECT_EQ(Run(frame), 0x412C0016);
    EXPECT_TRUE(log.Contains("Service Test Frame failed to start - Start broke"));
    EXPECT_NE(err.find("Test Frame failed to start - Start broke\n"), std::string::npos) << err;
    // What Init started is stopped before the frame shuts down and exits.
    EXPECT_EQ(frame.client->calls, (std::vector<std::string>{"Init", "Start", "Stop"}));
  }
}

TEST_F(FrameTest, LocatesThePolicyServerWhenItDoesNotConnect) {
  SilentPolicyService silent;
  // Declared after the service it points to, so it is destroyed first.
  kxtest::FakeService<KxPolicyServiceBase> fake(&silent);
  {
    SCOPED_TRACE("nothing located");
    TestFrame frame;
    // With no location in the store the locator is asked once and start-up ends there.
    EXPECT_EQ(Run(frame), 1);
    EXPECT_EQ(KxSimLocator::Instance().Calls(), 1);
    EXPECT_TRUE(frame.client->calls.empty());
  }
  {
    SCOPED_TRACE("located, still silent");
    // The location stays in the store for the next block too.
    Json::Value locator(Json::objectValue);
    locator["location"] = "10.9.8.7:18001";
    KxBrovleSimStore::Instance().SetSection("locator", locator);
    TestFrame frame;
    EXPECT_EQ(frame.SetupCommFramework(), static_cast<KxErrorCode>(-3));
    EXPECT_EQ(Run(frame), 1);
    EXPECT_NE(err.find("Can't connect to Policy Server\n\n"), std::string::npos);
    EXPECT_TRUE(log.Contains("Can't connect to Policy Server. Error code = -3"));
  }
  {
    SCOPED_TRACE("a stop during the first wait lets start-up go on");
    TestFrame frame;
    // Given before the wait begins, the stop still ends it, and the result is 0 although the
    // service stays silent.
    frame.Stop();
    EXPECT_EQ(frame.SetupCommFramework(), 0u);
  }
  {
    SCOPED_TRACE("a stop during the second wait fails start-up");
    // The stop arrives while the server is being located, after the first wait.
    struct StoppingFinder : KxBrovleLocator::Finder {
      TestFrame* frame = nullptr;
      // Reports success with a location so that the frame goes on to its second wait, with the
      // stop already given.
      KxErrorCode Locate(KxString& location) override {
        frame->Stop();
        location = "10.9.8.7:18001";
        return 0;
      }
    } finder;
    TestFrame frame;
    finder.frame = &frame;
    // The finder is a local object, so the previous one must be put back before the block ends, or
    // the locator would keep a dangling pointer.
    KxBrovleLocator::Finder* previous = KxBrovleLocator::SetFinder(&finder);
    testing::internal::CaptureStdout();
    EXPECT_EQ(frame.SetupCommFramework(), static_cast<KxErrorCode>(-3));
    testing::internal::GetCapturedStdout();
    KxBrovleLocator::SetFinder(previous);
  }
}

TEST_F(FrameTest, RunningFrame) {
  {
    // The inner scope destroys the frame, so that the check at the end can see what its
    // destruction did.
    TestFrame frame;
    ASSERT_EQ(Run(frame), 0);
    // The count after start-up is the baseline: connecting and losing the connection must add no
    // call, while a moved object must make the frame register again.
    const size_t starts = serverManager.Calls().size();
    frame.ConnectionCallback(KxRemoteObject::CONNECTED);
    frame.ConnectionCallback(KxRemoteObject::CONNECTION_LOST);
    EXPECT_EQ(serverManager.Calls().size(), starts);
    frame.ConnectionCallback(KxRemoteObject::OBJECT_MOVED);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(serverManager.Calls().back().rfind("StartServer Test Frame", 0), 0u);

    // A status request is answered through the framework with a 4-byte zero.
    StatusProbe probe;
    KxSmartProxy<KxCommFramework> framework(LOCAL);
    KxObjectAddress probeAddress;
    ASSERT_EQ(framework->RegisterReceiver(&probe, probeAddress), 0u);
    // The probe's address is given as the sender, which is where the reply arrives, and the id 77
    // must come back in it.
    KxMessage request(frame.Address(), probeAddress, 77, 0, KxMessage::STATUS);
    EXPECT_EQ(frame.Receive(request), 0u);
    ASSERT_TRUE(kxtest::WaitFor([&] { return probe.Count() == 1; }));
    KxMessage reply = probe.Last();
    EXPECT_EQ(reply.GetType(), uint32_t(KxMessage::METHOD_RETURN));
    EXPECT_EQ(reply.GetId(), 77u);
    EXPECT_EQ(reply.GetBodySize(), 4u);
    // Starts at 1 so that the zero checked below must have come from the message.
    uint32_t status = 1;
    reply >> status;
    EXPECT_EQ(status, 0u);
    // A message of another type is accepted but not answered. Showing that nothing arrives takes
    // the whole wait, so the limit is short.
    KxMessage other(frame.Address(), probeAddress, 78, 0, KxMessage::METHOD_RETURN);
    EXPECT_EQ(frame.Receive(other), 0u);
    EXPECT_FALSE(kxtest::WaitFor([&] { return probe.Count() > 1; }, 50));
    // The framework must let go of the probe before this scope destroys it.
    framework->DeregisterReceiver(probeAddress);

    testing::internal::CaptureStdout();
    frame.Stop();
    frame.Shutdown();
    const std::string stopped = testing::internal::GetCapturedStdout();
    EXPECT_NE(stopped.find("Stopping Waiter to access Policy Server"), std::string::npos);
    EXPECT_NE(stopped.find("Test Frame Shutdown"), std::string::npos);
    EXPECT_EQ(frame.client->calls, (std::vector<std::string>{"Init", "Start", "Stop", "Shutdown"}));
  }
  // The frame's waiter took its "Connection" callback back.
  EXPECT_TRUE(KxSimPolicyService::Instance().Called("DeregisterCallback Connection"));
}

TEST_F(FrameTest, InstallAndUninstall) {
  TestFrame frame;
  testing::internal::CaptureStdout();
  EXPECT_EQ(frame.InstallApp(), 0u);
  // Kept to show that a second installation leaves the id unchanged, even though the client's
  // Install runs again.
  const KxWString first = frame.uid;
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(frame.InstallApp(), 0u);  // already installed counts as success
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame.uid, first);
  EXPECT_TRUE(log.Has(kstr::diag::LV_INFO, "Test Frame - Already installed in Policy Server"));
  EXPECT_EQ(frame.client->calls, (std::vector<std::string>{"Install", "Install"}));

  // The server manager no longer knowing the program counts as success, and the local id is
  // removed all the same.
  serverManager.SetCode("RemoveApplication", KX_SM_NOT_INSTALLED);
  EXPECT_EQ(frame.UninstallApp(), 0u);
  EXPECT_TRUE(frame.uid.empty());
  const size_t calls = serverManager.Calls().size();
  EXPECT_EQ(frame.UninstallApp(), 0u);  // no id: no server-manager call
  EXPECT_EQ(serverManager.Calls().size(), calls);

  // The exception does not leave UpgradeApp: it becomes a return code and a line on standard
  // error.
  frame.client->throwIn = "Upgrade";
  testing::internal::CaptureStderr();
  EXPECT_EQ(frame.UpgradeApp(), 0x112C0019u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error upgrading the service : Upgrade broke"),
            std::string::npos);
}

}  // namespace
