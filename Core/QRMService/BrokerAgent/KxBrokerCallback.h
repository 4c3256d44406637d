#ifndef KXBROKERCALLBACK_H
#define KXBROKERCALLBACK_H

// A reload callback held by KxBrokerNotify.
class KxBrokerCallbackBase {
 public:
  virtual ~KxBrokerCallbackBase() {}
  virtual void Execute() = 0;
  virtual int GetPriority() const = 0;
};

// Calls a member function without arguments on an instance it does not own.
template <class T>
class KxBrokerCallback : public KxBrokerCallbackBase {
 public:
  typedef void (T::*Func)();

  KxBrokerCallback(T* instance, Func func, int prio) : m_realInstance(instance), m_realFunc(func), m_prio(prio) {}
  void Execute() override { (m_realInstance->*m_realFunc)(); }
  int GetPriority() const override { return m_prio; }
  bool Equals(const T* instance, Func func) const { return instance == m_realInstance && func == m_realFunc; }

 private:
  T* m_realInstance;
  Func m_realFunc;
  int m_prio;
};

#endif
