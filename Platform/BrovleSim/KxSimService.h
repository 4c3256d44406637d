#ifndef KXSIMSERVICE_H
#define KXSIMSERVICE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "KxBrovleSimStore.h"
#include "KxCallback.h"
#include "KxServiceImpl.h"
#include "KxThreadStripes.h"
#include "KxUTF8String.h"

// Common part of the simulated services: records the calls ("Op arg...") in
// a ring of the last kKeptCalls, so a simulator serving a long run stays
// flat, answers each operation with the code scripted in the store ("codes",
// "<service name>.<operation>") or set here, and fires callbacks on demand.
// A "Connection" callback is told CONNECTED as soon as it registers (the
// simulated server is always reachable). Thread-safe: each calling thread
// records into a shard of its own (threads spread over kShards shards, each
// with its own lock), so simulated calls on different CPUs share no lock;
// Calls() merges the shards' rings by the time of each call (one thread's
// calls stay in their order) and keeps the last kKeptCalls.
template <class I>
class KxSimService : public KxServiceImpl<I> {
 public:
  void PrintSelf(std::ostream& os, KxPrintSelf::PrintSelfLevel) override {
    os << "Simulated " << this->GetName() << "\n";
  }
  KxErrorCode GetVersion(int& version) override {
    Record("GetVersion");
    version = 1;
    return Code("GetVersion");
  }
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* callback) override {
    KxServiceImpl<I>::RegisterCallback(key, callback);
    Record("RegisterCallback " + makeString(key));
    if (key == CONNECTION_CALLBACK && callback) {
      callback->SetStatus(KxRemoteObject::CONNECTED);
      callback->Execute();
    }
    return 0;
  }
  KxErrorCode DeregisterCallback(const KxWString& key, KxCallback* callback) override {
    Record("DeregisterCallback " + makeString(key));
    return KxServiceImpl<I>::DeregisterCallback(key, callback);
  }

  // Tells every "Connection" callback the status.
  void FireConnection(KxConnectionStatus status) {
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    std::vector<KxCallback*> listed;
    auto range = this->m_callbacks.equal_range(KxWString(CONNECTION_CALLBACK));
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    for (KxCallback* cb : listed) {
      cb->SetStatus(status);
      cb->Execute();
    }
  }
  // Runs the callbacks of a key with `data` (may be null).
  KxErrorCode FireCallback(const KxWString& key, KxData* data = nullptr) { return this->Notify(key, data); }

  // How many calls the ring keeps; older ones are dropped first.
  static constexpr std::size_t kKeptCalls = 1024;

  // The kept calls, oldest first.
  std::vector<std::string> Calls() {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (std::size_t i = 0; i < kShards; ++i) locks.emplace_back((*m_shards)[i].mutex);
    std::vector<std::size_t> next(kShards, 0);
    std::vector<const Call*> merged;
    for (;;) {
      std::size_t first = kShards;
      for (std::size_t i = 0; i < kShards; ++i) {
        const Shard& s = (*m_shards)[i];
        if (next[i] == s.calls.size()) continue;
        if (first == kShards || s.At(next[i]).at < (*m_shards)[first].At(next[first]).at) first = i;
      }
      if (first == kShards) break;
      merged.push_back(&(*m_shards)[first].At(next[first]++));
    }
    const std::size_t from = merged.size() > kKeptCalls ? merged.size() - kKeptCalls : 0;
    std::vector<std::string> calls;
    calls.reserve(merged.size() - from);
    for (std::size_t i = from; i < merged.size(); ++i) calls.push_back(merged[i]->text);
    return calls;
  }
  // True when a kept call starts with `prefix`.
  bool Called(const std::string& prefix) {
    for (const std::string& c : Calls())
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  void SetCode(const std::string& operation, KxErrorCode code) {
    KxBrovleSimStore::Instance().SetCode(m_codePrefix + operation, code);
  }
  // Forgets calls and callbacks (between tests).
  virtual void Reset() {
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard<std::mutex> g((*m_shards)[i].mutex);
      (*m_shards)[i].calls.clear();
      (*m_shards)[i].oldest = 0;
    }
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    this->m_callbacks.clear();
  }

 protected:
  void Record(const std::string& call) {
    const std::int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
    Shard& s = MyShard();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.calls.size() < kKeptCalls) {
      s.calls.push_back({at, call});
      return;
    }
    s.calls[s.oldest].at = at;
    s.calls[s.oldest].text = call;
    s.oldest = (s.oldest + 1) % kKeptCalls;
  }
  KxErrorCode Code(std::string_view operation) {
    // Per thread, so that a call on the decision path builds its key
    // without an allocation once the buffer has grown.
    thread_local std::string key;
    key.assign(m_codePrefix);
    key += operation;
    return KxBrovleSimStore::Instance().Code(key);
  }

  std::mutex m_simMutex;  // for the derived services' own state
  // "<service name>.": the name is made anew by each GetName.
  const std::string m_codePrefix = std::string(this->GetName()) + ".";

 private:
  static constexpr std::size_t kShards = 16;
  struct Call {
    std::int64_t at;  // steady clock
    std::string text;
  };
  struct Shard {
    std::mutex mutex;
    // A ring once full: `oldest` is the slot the next call overwrites.
    std::vector<Call> calls;
    std::size_t oldest = 0;
    const Call& At(std::size_t k) const { return calls[(oldest + k) % calls.size()]; }
  };
  typedef KxThreadStripes<Shard, kShards> Shards;
  Shard& MyShard() { return m_shards->Mine(); }

  const std::unique_ptr<Shards> m_shards = std::make_unique<Shards>();
};

#endif
