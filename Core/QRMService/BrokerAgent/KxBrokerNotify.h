#ifndef KXBROKERNOTIFY_H
#define KXBROKERNOTIFY_H

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "KxBrokerCallback.h"
#include "KxCriticalSection.h"
#include "KxUpdateOrder.h"

// The registry of reload callbacks by broker object type. Holders of
// broker-derived data register a member function for the object types they
// depend on; the broker agent queues the callbacks of the changed types
// (AddNotifyList) and runs them, highest priority first (Notify), or runs
// every one (NotifyAll).
//
// Threading: every operation holds one re-entrant lock from start to end,
// also while callbacks run, so a callback may register or deregister (itself
// included) on the same thread. A callback deregistered while it is queued
// or while a NotifyAll is under way does not run afterwards. The registry
// owns the callback objects, never the registered instances: deregister
// before the instance goes.
class KxBrokerNotify {
 public:
  typedef std::set<int> TypeList_t;
  typedef std::shared_ptr<KxBrokerCallbackBase> CallbackPtr;
  typedef std::deque<CallbackPtr> NotifyList_t;
  typedef std::deque<std::pair<TypeList_t, CallbackPtr>> CallbackList_t;

  KxBrokerNotify() {}
  virtual ~KxBrokerNotify();
  KxBrokerNotify(const KxBrokerNotify&) = delete;
  KxBrokerNotify& operator=(const KxBrokerNotify&) = delete;

  // A new registration runs `func` on `instance` when an object of one of
  // `types` changes. Registering the same instance and function again with
  // other types widens its set and moves it to the end of the registrations
  // (keeping its first priority); with the same types it changes nothing.
  template <class T>
  void RegisterForUpdate(T* instance, void (T::*func)(), const TypeList_t& types, KxUpdateOrder::Priority prio) {
    Register(Matcher<T>(instance, func), [=] { return CallbackPtr(new KxBrokerCallback<T>(instance, func, prio)); },
             types);
  }
  template <class T>
  void RegisterForUpdate(T* instance, void (T::*func)(), int type, KxUpdateOrder::Priority prio) {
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
  void AddNotifyList(int type);
  // Runs the queued callbacks, highest priority first, and empties the
  // queue. An exception from a callback leaves at once; that callback and the
  // ones after it stay queued.
  void Notify();
  // Runs every registered callback, highest priority first; the queue is
  // left as it is.
  void NotifyAll();

 private:
  typedef std::function<bool(KxBrokerCallbackBase*)> Match_t;

  template <class T>
  static Match_t Matcher(T* instance, void (T::*func)()) {
    return [=](KxBrokerCallbackBase* cb) {
      KxBrokerCallback<T>* typed = dynamic_cast<KxBrokerCallback<T>*>(cb);
      return typed != nullptr && typed->Equals(instance, func);
    };
  }

  void Register(const Match_t& match, const std::function<CallbackPtr()>& make, const TypeList_t& types);
  void Deregister(const Match_t& match, const TypeList_t& types);
  CallbackList_t::iterator Find(const Match_t& match);
  bool IsRegistered(const KxBrokerCallbackBase* cb) const;

  NotifyList_t m_notifyList;
  KxCriticalSection m_callbackLock;
  CallbackList_t m_callbacks;
};

#endif
