#ifndef RULEDESK_BROKERCALLBACK_H
#define RULEDESK_BROKERCALLBACK_H

// A reload callback held by BrokerNotify.
class BrokerCallbackBase {
 public:
  virtual ~BrokerCallbackBase() {}
  virtual void Execute() = 0;
  virtual int GetPriority() const = 0;
};

// Calls a member function without arguments, whose result is dropped, on an
// instance it does not own.
template <class T, class R = void>
class BrokerCallback : public BrokerCallbackBase {
 public:
  typedef R (T::*Func)();

  BrokerCallback(T* instance, Func func, int prio) : m_realInstance(instance), m_realFunc(func), m_prio(prio) {}
  void Execute() override { (m_realInstance->*m_realFunc)(); }
  int GetPriority() const override { return m_prio; }
  bool Equals(const T* instance, Func func) const { return instance == m_realInstance && func == m_realFunc; }

 private:
  T* m_realInstance;
  Func m_realFunc;
  int m_prio;
};

#endif
