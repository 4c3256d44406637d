#ifndef KXBROKERNOTIFY_H
#define KXBROKERNOTIFY_H

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "KxBrokerCallback.h"
#include "KxCriticalSection.h"
#include "KxUpdateOrder.h"
#include "Mutex.h"

// The registry of reload callbacks by broker object type. Holders of
// broker-derived data register a member function for the object types they
// depend on; the broker agent queues the callbacks of the changed types
// (AddNotifyList) and runs them, highest priority first (Notify), or runs
// every one (NotifyAll).
//
// One template serves every broker client: `CallbackBase` has virtual
// Execute() and GetPriority(); `Callback<T>` derives from it, is built from
// (instance, member function, priority) and answers Equals(instance, func);
// `Priority` is the client's own order of reloads.
//
// Threading: every operation holds one re-entrant lock from start to end,
// also while callbacks run, so a callback may register or deregister (itself
// included) on the same thread. A callback deregistered while it is queued
// or while a NotifyAll is under way does not run afterwards. The registry
// owns the callback objects, never the registered instances: deregister
// before the instance goes.
template <class CallbackBase, template <class...> class Callback, class Priority>
class KxBrokerNotifyT {
 public:
  typedef std::set<int> TypeList_t;
  typedef std::shared_ptr<CallbackBase> CallbackPtr;
  typedef std::deque<CallbackPtr> NotifyList_t;
  typedef std::deque<std::pair<TypeList_t, CallbackPtr>> CallbackList_t;

  KxBrokerNotifyT() {}
  virtual ~KxBrokerNotifyT() {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    m_notifyList.clear();
    m_callbacks.clear();
  }
  KxBrokerNotifyT(const KxBrokerNotifyT&) = delete;
  KxBrokerNotifyT& operator=(const KxBrokerNotifyT&) = delete;

  // A new registration runs `func` on `instance` when an object of one of
  // `types` changes. Registering the same instance and function again with
  // other types widens its set and moves it to the end of the registrations
  // (keeping its first priority); with the same types it changes nothing.
  template <class T>
  void RegisterForUpdate(T* instance, void (T::*func)(), const TypeList_t& types, Priority prio) {
    Register(Matcher<T>(instance, func), [=] { return CallbackPtr(new Callback<T>(instance, func, prio)); }, types);
  }
  template <class T>
  void RegisterForUpdate(T* instance, void (T::*func)(), int type, Priority prio) {
    RegisterForUpdate(instance, func, TypeList_t{type}, prio);
  }

  // Removes `types` from the registration; when none remain the callback is
  // dropped (and leaves the pending list). Otherwise the registration with
  // the remaining types moves to the end.
  template <class T>
  void DeregisterForUpdate(T* instance, void (T::*func)(), const TypeList_t& types) {
    Deregister(Matcher<T>(instance, func), types);
  }
  template <class T>
  void DeregisterForUpdate(T* instance, void (T::*func)(), int type) {
    DeregisterForUpdate(instance, func, TypeList_t{type});
  }

 protected:
  // Queues, once each, the callbacks registered for `type`.
  void AddNotifyList(int type) {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    for (const typename CallbackList_t::value_type& entry : m_callbacks) {
      if (entry.first.count(type) == 0) continue;
      if (std::find(m_notifyList.begin(), m_notifyList.end(), entry.second) == m_notifyList.end()) {
        m_notifyList.push_back(entry.second);
      }
    }
  }

  // Runs the queued callbacks, highest priority first, and empties the
  // queue. An exception from a callback leaves at once; that callback and the
  // ones after it stay queued.
  void Notify() {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    std::stable_sort(m_notifyList.begin(), m_notifyList.end(), &Greater);
    // Each entry leaves the queue once it has run; a callback may deregister
    // queued entries (itself too) meanwhile, so the queue is re-read each turn.
    while (!m_notifyList.empty()) {
      CallbackPtr cb = m_notifyList.front();
      cb->Execute();
      if (!m_notifyList.empty() && m_notifyList.front() == cb) m_notifyList.pop_front();
    }
  }

  // Runs every registered callback, highest priority first; the queue is
  // left as it is.
  void NotifyAll() {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    NotifyList_t all;
    for (const typename CallbackList_t::value_type& entry : m_callbacks) all.push_back(entry.second);
    std::stable_sort(all.begin(), all.end(), &Greater);
    for (const CallbackPtr& cb : all) {
      if (IsRegistered(cb.get())) cb->Execute();
    }
  }

 private:
  typedef std::function<bool(CallbackBase*)> Match_t;

  template <class T>
  static Match_t Matcher(T* instance, void (T::*func)()) {
    return [=](CallbackBase* cb) {
      Callback<T>* typed = dynamic_cast<Callback<T>*>(cb);
      return typed != nullptr && typed->Equals(instance, func);
    };
  }

  static bool Greater(const CallbackPtr& a, const CallbackPtr& b) { return a->GetPriority() > b->GetPriority(); }

  typename CallbackList_t::iterator Find(const Match_t& match) {
    return std::find_if(m_callbacks.begin(), m_callbacks.end(),
                        [&](const typename CallbackList_t::value_type& entry) { return match(entry.second.get()); });
  }

  bool IsRegistered(const CallbackBase* cb) const {
    return std::any_of(m_callbacks.begin(), m_callbacks.end(),
                       [&](const typename CallbackList_t::value_type& entry) { return entry.second.get() == cb; });
  }

  void Register(const Match_t& match, const std::function<CallbackPtr()>& make, const TypeList_t& types) {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    typename CallbackList_t::iterator it = Find(match);
    if (it == m_callbacks.end()) {
      m_callbacks.emplace_back(types, make());
      return;
    }
    if (it->first == types) return;
    TypeList_t merged = it->first;
    merged.insert(types.begin(), types.end());
    CallbackPtr cb = it->second;
    m_callbacks.erase(it);
    m_callbacks.emplace_back(std::move(merged), std::move(cb));
  }

  void Deregister(const Match_t& match, const TypeList_t& types) {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    typename CallbackList_t::iterator it = Find(match);
    if (it == m_callbacks.end()) return;
    TypeList_t remaining;
    std::set_difference(it->first.begin(), it->first.end(), types.begin(), types.end(),
                        std::inserter(remaining, remaining.end()));
    CallbackPtr cb = it->second;
    m_callbacks.erase(it);
    if (remaining.empty()) {
      // A queued entry must not outlive its registration: drop it first.
      m_notifyList.erase(std::remove(m_notifyList.begin(), m_notifyList.end(), cb), m_notifyList.end());
      return;
    }
    m_callbacks.emplace_back(std::move(remaining), std::move(cb));
  }

  NotifyList_t m_notifyList;
  KxCriticalSection m_callbackLock;
  CallbackList_t m_callbacks;
};

// The filtering service's registry.
typedef KxBrokerNotifyT<KxBrokerCallbackBase, KxBrokerCallback, KxUpdateOrder::Priority> KxBrokerNotify;

#endif
