#ifndef KXSERVICEPROXY_H
#define KXSERVICEPROXY_H

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Clock.h"
#include "KxCallback.h"
#include "KxEvent.h"
#include "KxCommException.h"
#include "KxCommFramework.h"
#include "KxCriticalSection.h"
#include "KxLogger.h"
#include "KxMessage.h"
#include "KxReceiver.h"
#include "KxRemoteObject.h"
#include "KxResponse.h"
#include "KxSender.h"
#include "KxService.h"
#include "KxSmartProxy.h"
#include "Mutex.h"

// The client side of a service of interface I in another place. An
// interface's proxy derives from it, marshals each operation into a METHOD
// message, exchanges it with Send(request, reply) and reads the results.
//
// Send locates and connects the service on first use, retries failed
// exchanges (the framework's KxCommParameters: attempts, pause, time-out),
// matches replies by message id and drops late ones; callback keys are kept
// registered at the service across OBJECT_MOVED and CONNECTED. Every failure
// is a result code, never an exception.
//
// Threading: any number of threads may call at once; each call waits only
// for its own reply; the first call connects once for all. The framework
// calls Receive and StatusChanged on its threads. The callback lock is
// re-entrant and held across a key's registration exchange; the response
// lock is never held while waiting.
//
// Tear-down: a concrete proxy calls Detach() first in its destructor, while
// its overrides still stand; the destructor here calls it as a last resort.
template <class I>
class KxServiceProxy : public I, public KxSender, public KxReceiver {
 public:
  struct KxResponse_t {
    KxMessage response;
    KxEvent event;
    KxErrorCode errorCode = ERR_COMMF_INTERNAL_ERROR;
  };

  // The framework's watch on the service.
  class KxServiceObject : public KxRemoteObject {
   public:
    explicit KxServiceObject(KxServiceProxy* proxy) : m_pProxy(proxy) {}
    KxErrorCode Reconnect(KxObjectAddress& address) override { return m_pProxy->Reconnect(address); }
    void StatusChanged(KxConnectionStatus status) override { m_pProxy->StatusChanged(status); }
    KxServiceProxy* m_pProxy;
  };

  KxServiceProxy()
      : m_commProxy(LOCAL),
        m_CAcommProxy(LOCAL),
        m_fUseCAProxy(I::GetServiceName() == "KxsiteCA"),
        m_serviceObject(this),
        m_logger("CommFramework.KxServiceProxy") {
    Framework().RegisterReceiver(this, m_proxyAddress);
    KxCommParameters p = Framework().GetCommParameters();
    m_connectionRetryTimes = p.GetClientConnectionRetryTimes();
    m_connectionRetrySleeptime = p.GetClientConnectionRetrySleepTime();
    m_methodTimeout = p.GetMethodTimeout();
    m_methodTimeoutMs = p.GetMethodTimeoutMillis();
  }

  ~KxServiceProxy() override { Detach(); }

  // Ends the framework's calls into this proxy: exchanges waiting for a
  // reply fail at once with ERR_COMMF_COULDNT_CONNECT and later ones are
  // refused, watching stops and the receiver goes; returns when no framework
  // thread is inside the proxy any more. Idempotent.
  void Detach() {
    if (m_detached.exchange(true)) return;
    {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      m_closing = true;
      for (auto& e : m_responseMap) {
        e.second->errorCode = ERR_COMMF_COULDNT_CONNECT;
        e.second->event.Post();
      }
    }
    Framework().StopWatching(&m_serviceObject);
    Framework().DeregisterReceiver(m_proxyAddress);
  }

  void PrintSelf(std::ostream& stream, KxPrintSelf::PrintSelfLevel) override { stream << this->GetName() << "\n"; }
  bool IsLocal() override { return false; }
  KxErrorCode Install() override { return ERR_SERVICE_NOT_LOCAL; }
  KxErrorCode Uninstall() override { return ERR_SERVICE_NOT_LOCAL; }
  KxErrorCode Open() override { return ERR_SERVICE_NOT_LOCAL; }
  KxErrorCode OpenCA() override { return ERR_SERVICE_NOT_LOCAL; }
  KxErrorCode Close() override { return ERR_SERVICE_NOT_LOCAL; }
  KxErrorCode CloseCA() override { return ERR_SERVICE_NOT_LOCAL; }

  KxErrorCode GetVersion(int& version) override {
    KxMessage request(KxMessage::GET_VERSION, 0), reply;
    KxErrorCode code = Send(request, reply);
    if (code) return code;
    return Guarded([&] {
      uint32_t result;
      reply >> result;
      if (result == 0) {
        int32_t v;
        reply >> v;
        version = v;
      }
      return result;
    });
  }

  KxErrorCode Reload() override {
    KxMessage request(KxMessage::RELOAD, 0), reply;
    KxErrorCode code = Send(request, reply);
    if (code) return code;
    return ReadCode(reply);
  }

  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* callback) override {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    m_callbacks.emplace(key, callback);
    if (key == CONNECTION_CALLBACK || m_registeredKeys.count(key)) return 0;
    KxMessage request(KxMessage::CALLBACK_REGISTER, KxMessage::GetSize(key)), reply;
    request << key;
    KxErrorCode code = Send(request, reply);
    if (code == 0) code = ReadCode(reply);
    if (code) {
      m_unregisteredKeys.insert(key);
      return code;
    }
    m_registeredKeys.insert(key);
    m_unregisteredKeys.erase(key);
    return 0;
  }

  KxErrorCode DeregisterCallback(const KxWString& key, KxCallback* callback) override {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    auto range = m_callbacks.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == callback) {
        m_callbacks.erase(it);
        break;
      }
    }
    if (key == CONNECTION_CALLBACK || m_callbacks.count(key)) return 0;
    m_registeredKeys.erase(key);
    m_unregisteredKeys.erase(key);
    KxMessage request(KxMessage::CALLBACK_DEREGISTER, KxMessage::GetSize(key));
    request << key;
    return Send(request);
  }

  KxErrorCode Send(KxMessage& message) override {
    KxMessage scratch;
    return Send(message, scratch);
  }

  KxErrorCode Receive(KxMessage& message) override {
    switch (message.GetType()) {
      case KxMessage::METHOD_RETURN:
        return SetResponse(message);
      case KxMessage::CALLBACK_INVOKED: {
        message.Reset();
        KxWString key;
        message >> key;
        kstr::Lock<KxCriticalSection> lock(m_callbackLock);
        std::vector<KxCallback*> listed;
        auto range = m_callbacks.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
        if (listed.empty()) {
          Withdraw(key);  // nobody here wants it any more
          return 0;
        }
        for (KxCallback* cb : listed) {
          message.Reset();
          message >> key;
          if (cb->GetData()) message >> *cb->GetData();
          cb->Execute();
        }
        return 0;
      }
      case KxMessage::STATUS: {
        KxResponse reply(message, 0, 0);
        return Framework().Send(reply);
      }
      default:
        return ERR_COMMF_INVALID_MESSAGE;
    }
  }

  virtual KxErrorCode ReregisterCallbacks() {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    if (m_unregisteredKeys.empty()) return 0;
    uint32_t size = 4;
    for (auto& k : m_unregisteredKeys) size += KxMessage::GetSize(k);
    KxMessage request(KxMessage::CALLBACK_REREGISTER, size), reply;
    request << static_cast<uint32_t>(m_unregisteredKeys.size());
    for (auto& k : m_unregisteredKeys) request << k;  // ascending key order
    KxErrorCode code = Send(request, reply);
    if (code == 0) code = ReadCode(reply);
    if (code == 0) {
      m_registeredKeys.insert(m_unregisteredKeys.begin(), m_unregisteredKeys.end());
      m_unregisteredKeys.clear();
    }
    return code;
  }

  virtual KxErrorCode Reconnect(KxObjectAddress& address) {
    return Framework().LocateService(I::GetServiceName(), GetProxyVersion(), address);
  }

  // One exchange: 0 when a reply came whose leading code is the service's
  // own (read it again from the reply); otherwise the failure.
  virtual KxErrorCode Send(KxMessage& request, KxMessage& response) {
    if (m_serviceObject.m_state == KxRemoteObject::NOT_INITIALIZED) {
      // The first callers connect once: the others wait and see the result.
      std::lock_guard<std::mutex> lock(m_connectLock);
      if (m_serviceObject.m_state == KxRemoteObject::NOT_INITIALIZED) Framework().ConnectAndWatch(&m_serviceObject);
    }
    if (m_serviceObject.m_state != KxRemoteObject::CONNECTION_UP) return ERR_COMMF_COULDNT_CONNECT;
    const KxObjectAddress to = m_serviceObject.GetAddress();
    request.SetFrom(m_proxyAddress);
    request.SetTo(to);
    if (m_connectionRetryTimes < 1) return ERR_COMMF_COULDNT_CONNECT;
    for (int attempt = 1;; ++attempt) {
      KxErrorCode code = SendMessage(request);
      if (code == 0) code = WaitMessage(request, response);
      if (code == 0) break;
      if (m_closing) return code;  // nobody is left to retry for
      std::ostringstream line;
      line << "Failed " << attempt << " times to send and receive BROVLE message, from: " << m_proxyAddress
           << ", to: " << to << ", error: " << code << " will sleep "
           << m_connectionRetrySleeptime << " milliseconds ...";
      std::cerr << line.str() << std::endl;
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, line.str());
      std::this_thread::sleep_for(std::chrono::milliseconds(m_connectionRetrySleeptime));
      if (attempt >= m_connectionRetryTimes) {
        std::ostringstream last;
        last << "Failed to send and receive BROVLE message after retried " << m_connectionRetryTimes << " times";
        std::cerr << last.str() << std::endl;
        DIAG_LOG(m_logger, kstr::diag::LV_ERROR, last.str());
        return code;
      }
    }
    KxErrorCode result = ReadCode(response);
    response.Reset();
    if (result == ERR_COMMF_SERVICE_NOT_FOUND) {
      if (m_serviceObject.m_state != KxRemoteObject::CONNECTION_DOWN) {
        m_serviceObject.m_objectLost = kstr::Clock::Time();
        m_serviceObject.m_state = KxRemoteObject::CONNECTION_DOWN;
      }
      m_serviceObject.StatusChanged(KxRemoteObject::OBJECT_LOST);
      return result;
    }
    return IsFrameworkCode(result) ? result : 0;
  }

  virtual int GetProxyVersion() { return -1; }

  // Response slots made so far, and the most calls that were pending at
  // once (slots are reused, so the first never exceeds the second).
  size_t ResponseSlots() {
    kstr::Lock<KxCriticalSection> lock(m_responseLock);
    return m_slots.size();
  }
  size_t PeakPending() {
    kstr::Lock<KxCriticalSection> lock(m_responseLock);
    return m_peakPending;
  }

  virtual void StatusChanged(KxConnectionStatus status) {
    switch (status) {
      case KxRemoteObject::CONNECTION_LOST: {
        kstr::Lock<KxCriticalSection> lock(m_responseLock);
        for (auto& e : m_responseMap) {
          e.second->errorCode = ERR_COMMF_COULDNT_CONNECT;
          e.second->event.Post();
        }
        return;
      }
      case KxRemoteObject::OBJECT_MOVED: {
        kstr::Lock<KxCriticalSection> lock(m_callbackLock);
        m_unregisteredKeys.insert(m_registeredKeys.begin(), m_registeredKeys.end());
        m_registeredKeys.clear();
        break;
      }
      case KxRemoteObject::CONNECTED:
        ReregisterCallbacks();
        break;
      default:
        break;
    }
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    std::vector<KxCallback*> listed;
    auto range = m_callbacks.equal_range(KxWString(CONNECTION_CALLBACK));
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    for (KxCallback* cb : listed) {
      cb->SetStatus(status);
      cb->Execute();
    }
  }

  KxCommFramework& Framework() {
    if (m_fUseCAProxy) return *m_CAcommProxy.operator->();
    return *m_commProxy.operator->();
  }

  KxSmartProxy<KxCommFramework> m_commProxy;
  KxSmartProxy<KxCACommFramework> m_CAcommProxy;
  bool m_fUseCAProxy;
  KxServiceObject m_serviceObject;
  KxObjectAddress m_proxyAddress;
  std::multimap<KxWString, KxCallback*> m_callbacks;
  std::set<KxWString> m_registeredKeys;
  std::set<KxWString> m_unregisteredKeys;
  KxCriticalSection m_callbackLock;
  uint32_t m_messageId = 0;
  KxCriticalSection m_responseLock;
  std::map<uint32_t, KxResponse_t*> m_responseMap;
  std::deque<KxResponse_t*> m_reserveMap;
  kstr::diag::KxLogger m_logger;
  int m_connectionRetryTimes = 3;
  int m_connectionRetrySleeptime = 10;
  int m_methodTimeout = 120;
  int64_t m_methodTimeoutMs = 120 * 1000;
  std::vector<std::unique_ptr<KxResponse_t>> m_slots;  // every slot made; the pool only grows
  size_t m_peakPending = 0;
  std::mutex m_connectLock;                             // the first connection
  std::atomic<bool> m_closing{false};                   // set under m_responseLock
  std::atomic<bool> m_detached{false};

 private:
  // Tells the service, one-way, that no callback here holds `key`: a
  // framework thread must not wait for a reply that a closing proxy may
  // never receive. Caller holds m_callbackLock.
  void Withdraw(const KxWString& key) {
    m_registeredKeys.erase(key);
    m_unregisteredKeys.erase(key);
    KxMessage request(KxMessage::CALLBACK_DEREGISTER, KxMessage::GetSize(key));
    request << key;
    request.SetFrom(m_proxyAddress);
    request.SetTo(m_serviceObject.GetAddress());
    {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      if (m_closing) return;
      request.SetId(++m_messageId);  // no slot: the reply is dropped as late
    }
    Framework().Send(request);
  }

  template <class F>
  static KxErrorCode Guarded(F read) {
    try {
      return read();
    } catch (const KxCommException& e) {
      return e.GetCode();  // a reply too short for what it should carry
    }
  }
  static KxErrorCode ReadCode(KxMessage& reply) {
    return Guarded([&] {
      uint32_t code;
      reply >> code;
      return code;
    });
  }

  KxErrorCode SendMessage(KxMessage& request) {
    KxResponse_t* slot;
    uint32_t id;
    {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      if (m_closing) return ERR_COMMF_COULDNT_CONNECT;
      id = ++m_messageId;
      request.SetId(id);
      if (m_reserveMap.empty()) {
        m_slots.push_back(std::make_unique<KxResponse_t>());
        slot = m_slots.back().get();
      } else {
        slot = m_reserveMap.front();
        m_reserveMap.pop_front();
      }
      // Reset before it is listed: Detach may post it from then on.
      slot->errorCode = ERR_COMMF_INTERNAL_ERROR;
      slot->event.Reset();
      m_responseMap[id] = slot;
      if (m_responseMap.size() > m_peakPending) m_peakPending = m_responseMap.size();
    }
    KxErrorCode code = Framework().Send(request);
    if (code) {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      m_responseMap.erase(id);
      m_reserveMap.push_back(slot);
    }
    return code;
  }

  KxErrorCode WaitMessage(KxMessage& request, KxMessage& response) {
    KxResponse_t* slot;
    {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      auto it = m_responseMap.find(request.GetId());
      if (it == m_responseMap.end()) return ERR_COMMF_INTERNAL_ERROR;
      slot = it->second;
    }
    bool posted = slot->event.Wait(KxTimePeriod::FromMilliseconds(m_methodTimeoutMs));
    KxErrorCode result = ERR_COMMF_RESPONSE_TIMED_OUT;
    {
      kstr::Lock<KxCriticalSection> lock(m_responseLock);
      if (posted) {
        result = slot->errorCode;
        if (result == 0) response = slot->response;
      }
      m_responseMap.erase(request.GetId());
      m_reserveMap.push_back(slot);
    }
    if (!posted)
      DIAG_LOG(m_logger, kstr::diag::LV_WARN, "Failed to wait the response after " << m_methodTimeout << " seconds");
    return result;
  }

  KxErrorCode SetResponse(KxMessage& response) {
    kstr::Lock<KxCriticalSection> lock(m_responseLock);
    auto it = m_responseMap.find(response.GetId());
    if (it == m_responseMap.end()) return ERR_COMMF_RESPONSE_TIMED_OUT;  // its call gave up
    it->second->response = response;
    it->second->response.Reset();
    it->second->errorCode = 0;
    it->second->event.Post();
    return 0;
  }
};

#endif
