/*
 * Fakes that let a test run filtering service code without a policy server and then check what was
 * called. Recording supplies the shared part: a list of call texts behind a mutex, which the fakes
 * fill and the test reads as a copy or as a count by prefix. The fakes answer success or a value
 * the test sets beforehand, and some also keep the data they were handed. Callback registration on
 * the server manager is recorded and then passed to the real implementation.
 */
#ifndef KXSERVICETESTSUPPORT_H
#define KXSERVICETESTSUPPORT_H

// Scripted stand-ins for the policy server's services the filtering service
// talks to (included by tests only). Each records its calls as texts.

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "KxFeedbackBase.h"
#include "KxPolicyServiceBase.h"
#include "KxQRMConfigurationBase.h"
#include "KxQrmServerPortConfigBase.h"
#include "KxServerManagerBase.h"
#include "KxServiceImpl.h"
#include "KxUTF8String.h"

namespace kxtest {

// Base of the fakes. Calls may arrive on other threads than the test's, so the list is reached
// under m_mutex.
template <class I>
class Recording : public KxServiceImpl<I> {
 public:
  void PrintSelf(std::ostream&, KxPrintSelf::PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  // Returns a copy, so a test can walk it while further calls are being recorded.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Counts the calls whose text begins with the prefix. With "RegisterCallback k" and
  // "RegisterServiceAddress n" recorded, "Register" gives 2 and "RegisterCallback" gives 1;
  // "DeregisterCallback k" matches neither.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : Calls()) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

 protected:
  // Takes m_mutex itself, and std::mutex is not recursive, so a caller must not hold it already.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

class FakeServerManager : public Recording<KxServerManagerBase> {
 public:
  KxErrorCode AddServiceInstance(const KxWString& name, uint32_t, const KxWString& uid) override {
    Record("AddServiceInstance " + makeString(name) + " " + makeString(uid));
    return m_answer;
  }
  KxErrorCode RemoveServiceInstance(const KxWString& name, uint32_t, const KxWString& uid) override {
    Record("RemoveServiceInstance " + makeString(name) + " " + makeString(uid));
    return m_answer;
  }
  // Has an answer of its own, so a test can make address registration fail while adding the
  // instance succeeds.
  KxErrorCode RegisterServiceAddress(const KxWString& name, const KxObjectAddress_wt&, const KxWString&) override {
    Record("RegisterServiceAddress " + makeString(name));
    return m_registerAnswer;
  }
  KxErrorCode DeregisterServiceAddress(const KxWString& name, const KxObjectAddress_wt&, const KxWString&) override {
    Record("DeregisterServiceAddress " + makeString(name));
    return 0;
  }
  // Locks directly rather than through Record, so that the call text and its items are added in
  // one step and the two lists stay in line.
  KxErrorCode ReportHealth(const KxWString&, const std::vector<KxHealthDataItem_t>& items) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("ReportHealth");
    m_reports.push_back(items);
    return 0;
  }
  // These five answer success, leave no trace in the call list and do not touch their output
  // parameters.
  KxErrorCode StartServer(const KxWString&, const KxObjectAddress_wt&, const KxWString&) override { return 0; }
  KxErrorCode GetApplicationUid(const KxWString&, uint32_t, KxWString&) override { return 0; }
  KxErrorCode InstallApplication(const KxWString&, uint32_t, const KxWString&) override { return 0; }
  KxErrorCode RemoveApplication(const KxWString&, uint32_t, const KxWString&) override { return 0; }
  KxErrorCode GetServers(const KxWString&, std::vector<KxServer_wt>&) override { return 0; }
  // Recorded first, then really registered, so the base class holds the callback as it would for a
  // real service.
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* cb) override {
    Record("RegisterCallback " + makeString(key));
    return KxServiceImpl<KxServerManagerBase>::RegisterCallback(key, cb);
  }
  KxErrorCode DeregisterCallback(const KxWString& key, KxCallback* cb) override {
    Record("DeregisterCallback " + makeString(key));
    return KxServiceImpl<KxServerManagerBase>::DeregisterCallback(key, cb);
  }
  std::vector<std::vector<KxHealthDataItem_t>> Reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }

  // Returned by both AddServiceInstance and RemoveServiceInstance. It is read without the mutex,
  // so set it before other threads make calls.
  KxErrorCode m_answer = 0;
  KxErrorCode m_registerAnswer = 0;
  std::vector<std::vector<KxHealthDataItem_t>> m_reports;
};

class FakeFeedback : public Recording<KxFeedbackBase> {
 public:
  KxErrorCode UninstallNotice(const KxWString& uid) override {
    Record("UninstallNotice " + makeString(uid));
    return 0;
  }
};

class FakePolicyService : public Recording<KxPolicyServiceBase> {
 public:
  // Reports no value for every path and leaves the output string as it was.
  KxErrorCode GetValue(const KxWString&, KxWString&) override { return KX_PS_NO_VALUE; }
  KxErrorCode SetValue(const KxWString&, const KxWString&) override { return 0; }
  KxErrorCode DeleteValue(const KxWString&) override { return 0; }
  KxErrorCode RemoveNode(const KxWString& path) override {
    Record("RemoveNode " + makeString(path));
    return 0;
  }
};

class FakeQRMConfiguration : public Recording<KxQRMConfigurationBase> {
 public:
  KxErrorCode GetQRMInfo(const KxWString&, KxQRMInfo_wt& info) override {
    Record("GetQRMInfo");
    // The one field filled in; the others keep what the caller had in them.
    info.timeLocale = L"C";
    return 0;
  }
  KxErrorCode SetQRMInfo(const KxWString&, const KxQRMInfo_wt&) override {
    Record("SetQRMInfo");
    return 0;
  }
};

class FakePortConfig : public Recording<KxQrmServerPortConfigBase> {
 public:
  KxErrorCode SetServerPorts(const KxWString& uid, const std::vector<KxQrmServerPortInfo_wt>& ports) override {
    Record("SetServerPorts " + makeString(uid));
    // Record has released the mutex by now; calling it with this lock held would deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports = ports;
    return 0;
  }
  // The list from the latest call; an earlier one is replaced, not added to.
  std::vector<KxQrmServerPortInfo_wt> m_ports;
};

}  // namespace kxtest

#endif
