#ifndef KXREMOTEOBJECT_H
#define KXREMOTEOBJECT_H

#include <atomic>
#include <ctime>
#include <mutex>

#include "KxErrorCode.h"
#include "KxObjectAddress.h"

// An object in another place that the framework watches for its owner. The
// framework calls Reconnect to locate it and StatusChanged on changes, on its
// delivery threads; m_state is set by the framework (and by a proxy that
// learns its service is gone). The owner keeps the object alive while it is
// watched (KxCommFramework::StopWatching before deleting it).
class KxRemoteObject {
 public:
  enum KxConnectionState { NOT_INITIALIZED = 0, NOT_CONNECTED = 1, CONNECTION_UP = 2, CONNECTION_DOWN = 3 };
  enum KxConnectionStatus {
    CANT_CONNECT = 0,
    CONNECTED = 1,
    CONNECTION_LOST = 2,
    OBJECT_LOST = 3,
    OBJECT_MOVED = 4,
    OBJECT_EXPIRED = 5,
  };

  KxRemoteObject() = default;
  explicit KxRemoteObject(const KxObjectAddress& address) : m_address(address) {}
  virtual ~KxRemoteObject() = default;
  KxRemoteObject(const KxRemoteObject&) = delete;
  KxRemoteObject& operator=(const KxRemoteObject&) = delete;

  // Fills `address` with where the object is now; 0 when found.
  virtual KxErrorCode Reconnect(KxObjectAddress& address) = 0;
  virtual void StatusChanged(KxConnectionStatus status) = 0;

  // Where the object is. The framework rewrites it when the object moves
  // while its owner's threads read it: both go through the lock.
  KxObjectAddress GetAddress() const {
    std::lock_guard<std::mutex> lock(m_addressLock);
    return m_address;
  }
  void SetAddress(const KxObjectAddress& address) {
    std::lock_guard<std::mutex> lock(m_addressLock);
    m_address = address;
  }

  std::atomic<KxConnectionState> m_state{NOT_INITIALIZED};
  std::atomic<std::time_t> m_objectLost{0};

 private:
  mutable std::mutex m_addressLock;
  KxObjectAddress m_address;
};

typedef KxRemoteObject::KxConnectionStatus KxConnectionStatus;

#endif
