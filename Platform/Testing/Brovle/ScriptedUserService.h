#ifndef KXTEST_SCRIPTEDUSERSERVICE_H
#define KXTEST_SCRIPTEDUSERSERVICE_H

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "KxServiceImpl.h"
#include "KxUserServiceBase.h"

namespace kxtest {

// A user service for FakeService<KxUserServiceBase>: answers from a table
// of path -> (full name, login name), or with a scripted result, or throws;
// counts its calls. Thread-safe.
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
  std::mutex m_mutex;
  std::map<KxWString, std::pair<KxWString, KxWString>> m_users;
  KxErrorCode m_result = 0;
  std::atomic<bool> m_throw{false};
  std::atomic<int> m_calls{0};
};

}  // namespace kxtest

#endif
