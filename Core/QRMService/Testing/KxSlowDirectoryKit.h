#ifndef KXSLOWDIRECTORYKIT_H
#define KXSLOWDIRECTORYKIT_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "KxDirectoryServiceBase.h"
#include "KxServiceImpl.h"

namespace kxtest {

// A directory service outside the process whose group queries and name
// qualifications for the users marked slow answer only after `delay` (or at
// Release), and the others' at once (users it does not know: no groups,
// their name as given): the slow peer that lookups must never wait behind.
// Install it with
// FakeService<KxDirectoryServiceBase>. Thread-safe; destroy it after the
// threads that ask have returned.
class SlowDirectory : public KxServiceImpl<KxDirectoryServiceCacheBase> {
 public:
  explicit SlowDirectory(std::chrono::milliseconds delay) : m_delay(delay) {}
  ~SlowDirectory() override { Release(); }

  void PrintSelf(std::ostream&, KxPrintSelf::PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  bool IsLocal() override { return false; }
  KxErrorCode GetUserGroups(const KxWString& user, std::vector<KxWString>& groups) override {
    User answer;
    if (Answer(user, answer)) groups = answer.groups;
    return 0;
  }
  int QualifyUser(const KxWString& user, KxWString& qualified) override {
    User answer;
    Answer(user, answer);
    qualified = user;
    return 0;
  }

  // The groups of `user`; `slow`: its queries wait.
  void Set(const KxWString& user, const std::vector<KxWString>& groups, bool slow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = User{groups, slow};
  }
  // Users not Set whose path starts with `prefix` are slow, with `groups`.
  void SetSlowPrefix(const KxWString& prefix, const std::vector<KxWString>& groups) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slowPrefix = prefix;
    m_prefixGroups = groups;
  }
  // Slow queries waiting now.
  int Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
  }
  // Waits up to `timeout` until `n` slow queries wait; false if they do not.
  bool AwaitWaiting(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_waiting >= n; });
  }
  // Answers the waiting slow queries, and later ones, at once.
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  struct User {
    std::vector<KxWString> groups;
    bool slow = false;
  };

  // The entry of `user` after its wait; false for a user it does not know.
  bool Answer(const KxWString& user, User& answer) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_users.find(user);
    const bool prefixed = !m_slowPrefix.empty() && user.compare(0, m_slowPrefix.size(), m_slowPrefix) == 0;
    if (it == m_users.end() && !prefixed) return false;
    answer = it != m_users.end() ? it->second : User{m_prefixGroups, true};
    if (answer.slow && !m_released) {
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait_for(lock, m_delay, [this] { return m_released; });
      --m_waiting;
    }
    return true;
  }
  const std::chrono::milliseconds m_delay;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<KxWString, User> m_users;
  KxWString m_slowPrefix;
  std::vector<KxWString> m_prefixGroups;
  int m_waiting = 0;
  bool m_released = false;
};

}  // namespace kxtest

#endif
