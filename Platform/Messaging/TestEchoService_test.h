/*
 * Pairs an in-process echo implementation with a proxy that sends the same call as a message. The
 * implementation's counters and settable return code let a test see what reached it.
 */
#ifndef TESTECHOSERVICE_TEST_H
#define TESTECHOSERVICE_TEST_H

// A tiny service interface for the tests of the generic templates.

#include <atomic>
#include <ostream>

#include "KxServiceImpl.h"
#include "KxServiceProxy.h"

class KxTestEchoBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxTestEcho"; }
  KxString GetName() override { return GetServiceName(); }
  virtual KxErrorCode Echo(const KxWString& in, KxWString& out) = 0;
};

// Declared before the templates below are used with this base, because a specialization must be
// declared before a use that would instantiate the generic version.
template <>
KxErrorCode KxServiceStub<KxTestEchoBase>::Receive(KxMessage& message);

class KxTestEcho : public KxServiceImpl<KxTestEchoBase> {
 public:
  KxTestEcho() { ++s_live; }
  ~KxTestEcho() override { --s_live; }
  void PrintSelf(std::ostream& os, PrintSelfLevel) override { os << "KxTestEcho\n"; }
  KxErrorCode GetVersion(int& version) override {
    version = 7;
    return 0;
  }
  KxErrorCode Echo(const KxWString& in, KxWString& out) override {
    ++m_calls;
    out = in + L"!";
    return m_code;
  }
  std::atomic<int> m_calls{0};
  std::atomic<KxErrorCode> m_code{0};
  static inline std::atomic<int> s_live{0};
};

class KxTestEchoProxy : public KxServiceProxy<KxTestEchoBase> {
 public:
  // Detaches while this class's overrides are still in force; in the base destructor virtual calls
  // no longer reach them.
  ~KxTestEchoProxy() override { Detach(); }
  KxErrorCode Echo(const KxWString& in, KxWString& out) override {
    KxMessage request(KxMessage::METHOD, KxMessage::GetSize("Echo1") + KxMessage::GetSize(in)), reply;
    request << "Echo1" << in;
    KxErrorCode code = Send(request, reply);
    // A failed send returns before the reply is read, so `out` stays as the caller passed it.
    if (code) return code;
    uint32_t result;
    reply >> result >> out;
    return result;
  }
  int GetProxyVersion() override { return 7; }
};

#endif
