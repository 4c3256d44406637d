#ifndef KXCALLBACK_H
#define KXCALLBACK_H

#include "KxRemoteObject.h"

class KxData;

// Something to run later: a notification, a timer tick, a connection status.
// The data object (not owned) is what a notification carries: a receiver
// reads incoming data into GetData() before Execute(); a local notifier sets
// it with SetData(). A connection status is handed over with SetStatus.
class KxCallbackBase {
 public:
  virtual ~KxCallbackBase() = default;
  virtual void Execute() = 0;
  virtual KxData* GetData() const { return m_data; }
  virtual void SetData(KxData* data) { m_data = data; }
  virtual void SetStatus(KxConnectionStatus status) { m_status = status; }
  KxConnectionStatus GetStatus() const { return m_status; }

 protected:
  KxData* m_data = nullptr;
  KxConnectionStatus m_status = KxRemoteObject::CANT_CONNECT;
};

class KxCallback : public KxCallbackBase {};

// A callback told about connection status changes: the plain Execute() runs
// Execute(status) with the status last stored by SetStatus.
class KxConnectionCallback : public KxCallback {
 public:
  void Execute() override { Execute(m_status); }
  virtual void Execute(KxConnectionStatus status) = 0;
};

#endif
