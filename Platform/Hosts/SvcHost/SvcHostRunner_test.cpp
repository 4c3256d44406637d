/*
 * Tests RunHostedService without a process, a library or real signals. A FakeService returns
 * preset codes and logs each operation, and RunService supplies a wait that returns at once and
 * logs to the same list. Each test then compares the exit code, the order of calls or the printed
 * text.
 */
#include "SvcHostRunner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Set the codes or openThrows before the run; with the defaults each operation succeeds.
class FakeService : public KxHostedService {
 public:
  std::string GetName() override { return "KxTestService"; }
  KxErrorCode Install() override { return Step("Install", installRc); }
  KxErrorCode Open() override {
    if (openThrows) {
      // Logged before the throw, so a failed Open still shows up in the call order.
      calls.push_back("Open");
      throw std::runtime_error("Port conflict");
    }
    return Step("Open", openRc);
  }
  KxErrorCode Close() override { return Step("Close", closeRc); }

  KxErrorCode Step(const char* name, KxErrorCode rc) {
    calls.push_back(name);
    return rc;
  }

  KxErrorCode installRc = 0, openRc = 0, closeRc = 0;
  bool openThrows = false;
  std::vector<std::string> calls;
};

// A copy of what one run left behind, so the tests can check it after the streams are gone.
struct Outcome {
  int exit;
  std::vector<std::string> calls;
  std::string out, err;
};

Outcome RunService(FakeService& svc) {
  std::ostringstream out, err;
  const int rc = RunHostedService(
      svc,
      [&svc] {
        // Sharing the service's log proves that the wait falls between Open and Close. The 15
        // returned is what the runner prints as the signal number.
        svc.calls.push_back("wait");
        return 15;
      },
      out, err);
  return {rc, svc.calls, out.str(), err.str()};
}

using Calls = std::vector<std::string>;

TEST(SvcHostRunner, RunsInstallOpenWaitClose) {
  FakeService svc;
  const Outcome o = RunService(svc);
  EXPECT_EQ(kSvcHostOk, o.exit);
  EXPECT_EQ((Calls{"Install", "Open", "wait", "Close"}), o.calls);
  EXPECT_NE(std::string::npos, o.out.find("KxTestService running"));
  EXPECT_NE(std::string::npos, o.out.find("signal 15 received, stopping KxTestService"));
  EXPECT_EQ("", o.err);
}

TEST(SvcHostRunner, FailedInstallIsReportedAndTheServiceStillRuns) {
  FakeService svc;
  // Install's code must appear in the error output, yet the exit code stays kSvcHostOk.
  svc.installRc = 0x41900001;
  const Outcome o = RunService(svc);
  EXPECT_EQ(kSvcHostOk, o.exit);
  EXPECT_EQ((Calls{"Install", "Open", "wait", "Close"}), o.calls);
  EXPECT_NE(std::string::npos, o.err.find("Install failed with 0x41900001"));
}

TEST(SvcHostRunner, FailedOpenClosesThePartlyStartedServiceAndFails) {
  FakeService failing;
  failing.openRc = 0x41900005;
  Outcome o = RunService(failing);
  EXPECT_EQ(kSvcHostOpenFailed, o.exit);
  // No "wait" here: a service that did not open is closed at once.
  EXPECT_EQ((Calls{"Install", "Open", "Close"}), o.calls);
  EXPECT_NE(std::string::npos, o.err.find("KxTestService failed to open with 0x41900005"));

  // A throwing Open must take the same path as a failing one, with the exception's text in place
  // of the hex code.
  FakeService throwing;
  throwing.openThrows = true;
  o = RunService(throwing);
  EXPECT_EQ(kSvcHostOpenFailed, o.exit);
  EXPECT_EQ((Calls{"Install", "Open", "Close"}), o.calls);
  EXPECT_NE(std::string::npos, o.err.find("failed to open: Port conflict"));
}

TEST(SvcHostRunner, FailedCloseIsAFailure) {
  FakeService svc;
  svc.closeRc = 0x41900004;
  const Outcome o = RunService(svc);
  // The service ran normally, so only the failing Close can turn the exit code into a failure.
  EXPECT_EQ(kSvcHostCloseFailed, o.exit);
  EXPECT_NE(std::string::npos, o.err.find("Close failed with 0x41900004"));
}

}  // namespace
