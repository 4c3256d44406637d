#ifndef KXSERVICEIMPL_H
#define KXSERVICEIMPL_H

#include <map>
#include <vector>

#include "KxCallback.h"
#include "KxCommException.h"
#include "KxCriticalSection.h"
#include "KxServiceStub.h"
#include "Mutex.h"

// The in-process frame of a service of interface I: registers the service
// with the framework under its name and version (Open), owns its stub, and
// keeps the service's callback registry for Notify. The service object
// derives from it and supplies PrintSelf, GetVersion and the operations.
//
// Close the service before destroying it (the frame's destructor closes a
// still-registered service as a last resort, after the derived part is gone).
// Threading: the callback lock is re-entrant and held while Notify runs the
// callbacks, so a callback may deregister itself or others.
template <class I>
class KxServiceImpl : public I {
 public:
  typedef std::multimap<KxWString, KxCallback*> CallbackMap;

  KxServiceImpl() = default;
  ~KxServiceImpl() override {
    if (m_stub.IsRegistered()) m_stub.CloseStub();
  }

  bool IsLocal() override { return true; }
  KxErrorCode Install() override { return 0; }
  KxErrorCode Uninstall() override { return 0; }
  KxErrorCode Reload() override { return 0; }

  KxErrorCode Open() override {
    int version = 0;
    this->GetVersion(version);
    return m_stub.OpenStub(this, version, false);
  }
  KxErrorCode OpenCA() override {
    int version = 0;
    this->GetVersion(version);
    return m_stub.OpenStub(this, version, true);
  }
  KxErrorCode Close() override { return m_stub.CloseStub(); }
  KxErrorCode CloseCA() override { return m_stub.CloseStub(); }

  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* callback) override {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    m_callbacks.emplace(key, callback);  // after the key's existing entries
    return 0;
  }

  KxErrorCode DeregisterCallback(const KxWString& key, KxCallback* callback) override {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    auto it = FindCallback(key, callback);
    if (it == m_callbacks.end()) return ERR_CALLBACK_NOT_FOUND;
    m_callbacks.erase(it);
    return 0;
  }

  // Runs the callbacks registered under `key` with `data`, skipping any that
  // an earlier one removed. What a callback throws reaches the caller.
  virtual KxErrorCode Notify(const KxWString& key, KxData* data) {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    std::vector<KxCallback*> listed;
    auto range = m_callbacks.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    for (KxCallback* cb : listed) {
      if (FindCallback(key, cb) == m_callbacks.end()) continue;
      cb->SetData(data);
      cb->Execute();
    }
    return 0;
  }

  virtual KxObjectAddress GetAddress() { return m_stub.GetAddress(); }

  virtual typename CallbackMap::iterator FindCallback(const KxWString& key, KxCallback* callback) {
    auto range = m_callbacks.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == callback) return it;
    return m_callbacks.end();
  }

  KxServiceStub<I> m_stub;
  CallbackMap m_callbacks;
  KxCriticalSection m_callbackLock;
};

#endif
