#ifndef KXTEST_SCRIPTEDUSERSERVICE_H
#define KXTEST_SCRIPTEDUSERSERVICE_H

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "KxServiceImpl.h"
#include "KxUserServiceBase.h"

namespace kxtest {

// A user service for FakeService<KxUserServiceBase>: answers from a table
// of path -> (full name, login name), or with a scripted result, or throws;
// counts its calls. Credentials are checked against a table of (user,
// password) -> (status, account name, flag); pairs not in it are rejected
// (status 0, flag false). Thread-safe.
class ScriptedUserService : public KxServiceImpl<KxUserServiceBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  KxErrorCode GetUserFullAndLoginName(const KxWString& userPath, KxWString& fullName,
                                      KxWString& loginName) override {
    ++m_calls;
    if (m_throw) throw std::runtime_error("user service unreachable");
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_result != 0) return m_result;
    auto it = m_users.find(userPath);
    if (it == m_users.end()) return 2;
    fullName = it->second.first;
    loginName = it->second.second;
    return 0;
  }

  KxErrorCode AuthenticateUser(const KxWString& user, const KxWString& password, KxWString& accountName,
                               bool& authenticated) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_received.emplace_back(user, password);
    if (m_throw) throw std::runtime_error("user service unreachable");
    auto it = m_credentials.find(std::make_pair(user, password));
    const Answer answer = it != m_credentials.end() ? it->second : Answer{0, KxWString(), false};
    accountName = answer.name;
    if (m_leaveFlag) return 0;
    if (answer.status == 0) authenticated = answer.flag;
    return answer.status;
  }
  // What AuthenticateUser answers for exactly this pair.
  void AddCredentials(const KxWString& user, const KxWString& password, KxErrorCode status, const KxWString& name,
                      bool flag) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_credentials[std::make_pair(user, password)] = Answer{status, name, flag};
  }
  // Every AuthenticateUser answers status 0 and leaves the flag as it came.
  void SetLeaveFlag(bool on) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_leaveFlag = on;
  }
  // The (user, password) pairs AuthenticateUser received, in order.
  std::vector<std::pair<KxWString, KxWString>> Received() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
  }
  int AuthenticateCalls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_received.size());
  }
  // Forgets the pairs received so far (a long-lived seam, as in a fuzz
  // target, would otherwise keep every one).
  void ClearReceived() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_received.clear();
    m_received.shrink_to_fit();
  }

  void Add(const KxWString& path, const KxWString& fullName, const KxWString& loginName) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_users[path] = std::make_pair(fullName, loginName);
  }
  // Every call answers `result` (0: from the table; a path not in it gives 2).
  void SetResult(KxErrorCode result) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_result = result;
  }
  void SetThrow(bool on) { m_throw = on; }
  int Calls() const { return m_calls; }

 private:
  struct Answer {
    KxErrorCode status;
    KxWString name;
    bool flag;
  };
  std::mutex m_mutex;
  std::map<std::pair<KxWString, KxWString>, Answer> m_credentials;
  std::vector<std::pair<KxWString, KxWString>> m_received;
  bool m_leaveFlag = false;
  std::map<KxWString, std::pair<KxWString, KxWString>> m_users;
  KxErrorCode m_result = 0;
  std::atomic<bool> m_throw{false};
  std::atomic<int> m_calls{0};
};

}  // namespace kxtest

#endif
