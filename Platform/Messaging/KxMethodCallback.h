#ifndef KXMETHODCALLBACK_H
#define KXMETHODCALLBACK_H

#include "KxCallback.h"

// Calls a member function of T with the callback itself.
template <class T>
class KxMethodCallback : public KxCallback {
 public:
  typedef void (T::*Method)(KxCallback*);
  KxMethodCallback(T* t, Method method) : m_t(t), m_method(method) {}
  void Execute() override { (m_t->*m_method)(this); }

  T* m_t;
  Method m_method;
};

// Calls a member function of T with the connection status.
template <class T>
class KxMethodConnectionCallback : public KxConnectionCallback {
 public:
  typedef void (T::*Method)(KxConnectionStatus);
  KxMethodConnectionCallback(T* t, Method method) : m_t(t), m_method(method) {}
  using KxConnectionCallback::Execute;
  void Execute(KxConnectionStatus status) override { (m_t->*m_method)(status); }

  T* m_t;
  Method m_method;
};

#endif
