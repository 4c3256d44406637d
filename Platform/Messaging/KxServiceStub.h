#ifndef KXSERVICESTUB_H
#define KXSERVICESTUB_H

#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "KxCallback.h"
#include "KxCommException.h"
#include "KxCommFramework.h"
#include "KxCriticalSection.h"
#include "KxData.h"
#include "KxMessage.h"
#include "KxReceiver.h"
#include "KxRemoteObject.h"
#include "KxResponse.h"
#include "KxSender.h"
#include "KxSmartProxy.h"
#include "Mutex.h"

template <class I>
class KxServiceImpl;

// The server side of a service: receives every message addressed to it,
// answers the frame's own messages (status, version, reload, callback
// registration) and relays the service's notifications to remote holders.
//
// Method calls: an interface's stub decodes them in an explicit
// specialisation of Receive, declared in the interface's header:
//   template <> KxErrorCode KxServiceStub<KxFooBase>::Receive(KxMessage&);
// which sends a KxResponse for a known method name and hands everything
// else to Handle. Without one, every METHOD is answered
// ERR_COMMF_METHOD_NOT_FOUND.
//
// Threading: Receive runs on the framework's threads, several at once. The
// stub's lock guards its two maps; it is never held while calling into the
// service or while the framework watches or stops watching an object, so
// the order is always the service's callback lock, then the stub's.
template <class I>
class KxServiceStub : public KxSender, public KxReceiver {
 public:
  // One subscription of a remote holder to a key; owned by the stub.
  class KxServiceStubCallback : public KxCallback {
   public:
    KxServiceStubCallback(KxServiceStub* stub, const KxObjectAddress& address, const KxWString& key)
        : m_stub(stub), m_address(address), m_key(key) {}
    void Execute() override { m_stub->Callback(this); }
    const KxObjectAddress& GetAddress() const { return m_address; }
    const KxWString& GetKey() const { return m_key; }

    KxServiceStub* m_stub;
    KxObjectAddress m_address;
    KxWString m_key;
  };

  // The framework's watch on one remote holder.
  class KxProxyObject : public KxRemoteObject {
   public:
    KxProxyObject(KxServiceStub* stub, const KxObjectAddress& address) : KxRemoteObject(address), m_pStub(stub) {}
    KxErrorCode Reconnect(KxObjectAddress&) override { return ERR_COMMF_COULDNT_CONNECT; }
    void StatusChanged(KxConnectionStatus status) override { m_pStub->StatusChanged(GetAddress(), status); }

    KxServiceStub* m_pStub;
  };

  KxServiceStub() : m_commProxy(LOCAL), m_CAcommProxy(LOCAL) {}
  ~KxServiceStub() override = default;

  void PrintSelf(std::ostream& stream, PrintSelfLevel) override {
    stream << (m_pService ? KxString(m_pService->GetName()) : KxString("Unknown")) << " Service Stub" << "\n";
  }

  KxErrorCode Send(KxMessage& message) override { return Framework().Send(message); }

  KxErrorCode Receive(KxMessage& message) override { return Handle(message); }

  virtual KxObjectAddress GetAddress() { return m_address; }

  // The frame's own messages; always answered with a KxResponse.
  virtual KxErrorCode Handle(KxMessage& message) {
    message.Reset();
    KxErrorCode code = 0;
    switch (message.GetType()) {
      case KxMessage::STATUS:
        break;
      case KxMessage::METHOD:
        code = ERR_COMMF_METHOD_NOT_FOUND;
        break;
      case KxMessage::GET_VERSION: {
        int version = 0;
        code = m_pService ? m_pService->GetVersion(version) : ERR_COMMF_SERVICE_NOT_FOUND;
        KxResponse reply(message, code, 4);
        reply << static_cast<int32_t>(version);
        return Send(reply);
      }
      case KxMessage::RELOAD:
        code = m_pService ? m_pService->Reload() : ERR_COMMF_SERVICE_NOT_FOUND;
        break;
      case KxMessage::CALLBACK_REGISTER: {
        KxWString key;
        message >> key;
        code = RegisterCallback(key, message.GetFrom());
        break;
      }
      case KxMessage::CALLBACK_DEREGISTER: {
        KxWString key;
        message >> key;
        code = DeregisterCallback(key, message.GetFrom());
        break;
      }
      case KxMessage::CALLBACK_REREGISTER: {
        uint32_t count = message.ReadCount(4);
        for (uint32_t i = 0; i < count; ++i) {
          KxWString key;
          message >> key;
          RegisterCallback(key, message.GetFrom());
        }
        break;
      }
      default:  // METHOD_RETURN, CALLBACK_INVOKED and unknown types
        code = ERR_COMMF_INVALID_MESSAGE;
        break;
    }
    KxResponse reply(message, code, 0);
    return Send(reply);
  }

  // A remote holder subscribes to a key.
  virtual KxErrorCode StatusChanged(const KxObjectAddress& holder, KxConnectionStatus status) {
    if (status != KxRemoteObject::OBJECT_LOST && status != KxRemoteObject::OBJECT_EXPIRED) return 0;
    const KxObjectAddress address = holder;  // `holder` may live in the proxy object about to go
    std::vector<KxWString> keys;
    {
      kstr::Lock<KxCriticalSection> lock(m_callbackLock);
      for (auto& e : m_callbacks)
        if (e.second->m_address == address) keys.push_back(e.first);
    }
    for (auto& key : keys) DeregisterCallback(key, address);
    return 0;
  }

  // Subscription changes hold the service's callback lock around the stub's
  // (the usual order), so a subscription is never freed while the service
  // still registers it; the framework is asked to watch or stop watching
  // only after both are released.
  virtual KxErrorCode RegisterCallback(const KxWString& key, const KxObjectAddress& holder) {
    KxProxyObject* source = nullptr;
    KxErrorCode code;
    {
      ServiceLock serviceLock(m_pService);
      KxServiceStubCallback* callback;
      {
        kstr::Lock<KxCriticalSection> lock(m_callbackLock);
        auto range = m_callbacks.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
          if (it->second->m_address == holder) return 0;
        auto owned = std::make_unique<KxServiceStubCallback>(this, holder, key);
        callback = owned.get();
        m_callbacks.emplace(key, std::move(owned));
        if (m_callbackSources.find(holder) == m_callbackSources.end()) {
          auto watch = std::make_unique<KxProxyObject>(this, holder);
          watch->m_state = KxRemoteObject::CONNECTION_UP;
          source = watch.get();
          m_callbackSources.emplace(holder, std::move(watch));
        }
      }
      code = m_pService ? m_pService->RegisterCallback(key, callback) : ERR_COMMF_SERVICE_NOT_FOUND;
    }
    if (source) Framework().ConnectAndWatch(source);
    return code;
  }

  virtual KxErrorCode DeregisterCallback(const KxWString& key, const KxObjectAddress& holder) {
    std::unique_ptr<KxProxyObject> source;
    {
      ServiceLock serviceLock(m_pService);
      std::unique_ptr<KxServiceStubCallback> callback;
      {
        kstr::Lock<KxCriticalSection> lock(m_callbackLock);
        auto range = m_callbacks.equal_range(key);
        auto it = range.first;
        while (it != range.second && it->second->m_address != holder) ++it;
        if (it == range.second) return ERR_COMMF_OBJECT_NOT_FOUND;
        callback = std::move(it->second);
        m_callbacks.erase(it);
        bool others = false;
        for (auto& e : m_callbacks) others = others || e.second->m_address == holder;
        if (!others) {
          auto s = m_callbackSources.find(holder);
          if (s != m_callbackSources.end()) {
            source = std::move(s->second);
            m_callbackSources.erase(s);
          }
        }
      }
      if (m_pService) m_pService->DeregisterCallback(key, callback.get());
    }
    if (source) Framework().StopWatching(source.get());
    return 0;
  }

  // Relays a notification of the service to the holder of `callback`.
  virtual KxErrorCode Callback(KxServiceStubCallback* callback) {
    KxData* data = callback->GetData();
    KxWString key = callback->m_key;
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    auto s = m_callbackSources.find(callback->m_address);
    if (s != m_callbackSources.end() && s->second->m_state != KxRemoteObject::CONNECTION_UP)
      return ERR_COMMF_COULDNT_CONNECT;
    uint32_t size = KxMessage::GetSize(key) + (data ? KxMessage::GetSize(*data) : 4);
    auto message = std::make_unique<KxMessage>(callback->m_address, m_address, 0, size, KxMessage::CALLBACK_INVOKED);
    *message << key;
    if (data) {
      *message << *data;
    } else {
      *message << uint32_t(0);  // an empty data item
    }
    return Framework().Post(std::move(message));
  }

  // Frame side: registration with the framework and closing.
  KxErrorCode OpenStub(KxServiceImpl<I>* service, int version, bool ca) {
    m_pService = service;
    m_fCA = ca;
    KxErrorCode code = Framework().RegisterService(service->GetName(), this, m_address, version);
    m_registered = code == 0;
    return code;
  }

  KxErrorCode CloseStub() {
    if (!m_pService) return 0;
    KxErrorCode code = Framework().DeregisterService(m_pService->GetName(), m_address);
    m_registered = false;
    std::multimap<KxWString, std::unique_ptr<KxServiceStubCallback>> callbacks;
    std::map<KxObjectAddress, std::unique_ptr<KxProxyObject>> sources;
    {
      kstr::Lock<KxCriticalSection> lock(m_callbackLock);
      callbacks.swap(m_callbacks);
      sources.swap(m_callbackSources);
    }
    for (auto& s : sources) Framework().StopWatching(s.second.get());
    for (auto& c : callbacks) m_pService->DeregisterCallback(c.first, c.second.get());
    return code;
  }

  bool IsRegistered() const { return m_registered; }

  KxCommFramework& Framework() {
    if (m_fCA) return *m_CAcommProxy.operator->();
    return *m_commProxy.operator->();
  }

  KxServiceImpl<I>* m_pService = nullptr;
  KxSmartProxy<KxCommFramework> m_commProxy;
  KxSmartProxy<KxCACommFramework> m_CAcommProxy;
  bool m_fCA = false;
  KxObjectAddress m_address;
  std::multimap<KxWString, std::unique_ptr<KxServiceStubCallback>> m_callbacks;
  std::map<KxObjectAddress, std::unique_ptr<KxProxyObject>> m_callbackSources;
  KxCriticalSection m_callbackLock;

 private:
  // Holds the service's callback lock, when there is a service.
  class ServiceLock {
   public:
    explicit ServiceLock(KxServiceImpl<I>* service) : m_lock(service ? &service->m_callbackLock : nullptr) {
      if (m_lock) m_lock->Lock();
    }
    ~ServiceLock() {
      if (m_lock) m_lock->Unlock();
    }

   private:
    KxCriticalSection* m_lock;
  };

  bool m_registered = false;
};

#endif
