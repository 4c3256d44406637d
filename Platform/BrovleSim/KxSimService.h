#ifndef KXSIMSERVICE_H
#define KXSIMSERVICE_H

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "KxBrovleSimStore.h"
#include "KxCallback.h"
#include "KxServiceImpl.h"
#include "KxUTF8String.h"

// Common part of the simulated services: records the calls ("Op arg...") in
// a ring of the last kKeptCalls, so a simulator serving a long run stays
// flat, answers each operation with the code scripted in the store ("codes",
// "<service name>.<operation>") or set here, and fires callbacks on demand.
// A "Connection" callback is told CONNECTED as soon as it registers (the
// simulated server is always reachable). Thread-safe.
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
    std::lock_guard<std::mutex> g(m_simMutex);
    std::vector<std::string> calls;
    calls.reserve(m_calls.size());
    for (std::size_t i = 0; i < m_calls.size(); ++i) calls.push_back(m_calls[(m_oldest + i) % m_calls.size()]);
    return calls;
  }
  // True when a kept call starts with `prefix`.
  bool Called(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_simMutex);
    for (auto& c : m_calls)
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  void SetCode(const std::string& operation, KxErrorCode code) {
    KxBrovleSimStore::Instance().SetCode(std::string(this->GetName()) + "." + operation, code);
  }
  // Forgets calls and callbacks (between tests).
  virtual void Reset() {
    {
      std::lock_guard<std::mutex> g(m_simMutex);
      m_calls.clear();
      m_oldest = 0;
    }
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    this->m_callbacks.clear();
  }

 protected:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> g(m_simMutex);
    if (m_calls.size() < kKeptCalls) {
      m_calls.push_back(call);
      return;
    }
    m_calls[m_oldest] = call;
    m_oldest = (m_oldest + 1) % kKeptCalls;
  }
  KxErrorCode Code(const std::string& operation) {
    return KxBrovleSimStore::Instance().Code(std::string(this->GetName()) + "." + operation);
  }

  std::mutex m_simMutex;
  // A ring once full: m_oldest is the slot the next call overwrites.
  std::vector<std::string> m_calls;
  std::size_t m_oldest = 0;
};

#endif
