#ifndef KXTYPEDCALLBACK_H
#define KXTYPEDCALLBACK_H

#include "KxCallback.h"
#include "KxCommStream.h"
#include "KxData.h"
#include "KxTypedData.h"

// A callback whose notification carries one encoded record. It owns a
// KxTypedData that a receiver reads into; Execute() hands the data object
// (its own, or the one a local notifier set) to ExecuteTyped.
class KxTypedCallback : public KxCallback {
 public:
  KxTypedCallback() { m_data = &m_typed; }
  void Execute() override {
    if (m_data == &m_typed) return ExecuteTyped(m_typed);
    KxTypedData copy;  // a local notifier's own data object: re-read it as a block
    if (m_data) {
      KxCommStream s;
      m_data->Save(s);
      copy.SetBytes(s.Buffer().data(), static_cast<uint32_t>(s.Buffer().size()));
    }
    ExecuteTyped(copy);
  }
  virtual void ExecuteTyped(const KxTypedData& data) = 0;

 protected:
  KxTypedData m_typed;
};

// Decodes the record Rec from the notification and calls a member function
// of T with it. An empty or malformed record throws KxCommException from
// Execute (the framework's thread logs it).
template <class T, class Rec>
class KxTypedMethodCallback : public KxTypedCallback {
 public:
  typedef void (T::*Method)(const Rec&);
  KxTypedMethodCallback(T* t, Method method) : m_t(t), m_method(method) {}
  void ExecuteTyped(const KxTypedData& data) override {
    Rec record{};
    data.Decode(record);
    (m_t->*m_method)(record);
  }

  T* m_t;
  Method m_method;
};

#endif
