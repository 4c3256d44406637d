#ifndef KXCOMMFRAMEWORK_H
#define KXCOMMFRAMEWORK_H

#include <cstdint>
#include <memory>

#include "KxCommParameters.h"
#include "KxErrorCode.h"
#include "KxMessage.h"
#include "KxObjectAddress.h"
#include "KxRemoteObject.h"
#include "KxString.h"

class KxReceiver;

// The framework object of a process (service "CommFramework"), reached
// through KxSmartProxy<KxCommFramework>. It gives receivers and services
// their addresses, carries messages between them, locates services by name
// and watches remote objects. Messages are delivered on the framework's own
// threads (several at once); what a receiver or remote object throws there
// is caught and logged. Every operation is thread-safe and returns 0 or an
// ERR_COMMF_ code.
class KxCommFramework {
 public:
  static KxString GetServiceName() { return "CommFramework"; }
  virtual ~KxCommFramework() = default;

  virtual KxErrorCode Open() = 0;
  // Stops delivery; others watching objects here are told the connection
  // was lost. Not from one of this framework's own threads.
  virtual KxErrorCode Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual void SetCommParameters(const KxCommParameters& parameters) = 0;
  virtual KxCommParameters GetCommParameters() const = 0;
  // Takes effect at the next Open.
  virtual KxErrorCode SetCommunicationPort(uint16_t port) = 0;

  // Sends a copy of `message` to its receiver; the caller keeps it.
  virtual KxErrorCode Send(KxMessage& message) = 0;
  // Sends `message` and frees it, whatever the outcome.
  virtual KxErrorCode Post(std::unique_ptr<KxMessage> message) = 0;

  // Registers `receiver` under a service name (a later registration of the
  // name replaces the earlier one), filling its address. The receiver must
  // stay alive until deregistered.
  virtual KxErrorCode RegisterService(const KxString& name, KxReceiver* receiver, KxObjectAddress& address,
                                      int version) = 0;
  virtual KxErrorCode DeregisterService(const KxString& name, const KxObjectAddress& address) = 0;
  virtual KxErrorCode RegisterReceiver(KxReceiver* receiver, KxObjectAddress& address) = 0;
  // Waits for deliveries to the receiver in progress on other threads.
  virtual KxErrorCode DeregisterReceiver(const KxObjectAddress& address) = 0;

  // Watches `object` (kept alive by the caller until StopWatching). One
  // NOT_INITIALIZED is first located through its Reconnect: found, it is
  // CONNECTION_UP and is told CONNECTED; else NOT_CONNECTED, and located
  // again whenever a service registers. Returns Reconnect's code, or 0.
  virtual KxErrorCode ConnectAndWatch(KxRemoteObject* object) = 0;
  // Waits for status deliveries to the object in progress on other threads.
  virtual KxErrorCode StopWatching(KxRemoteObject* object) = 0;

  // Whether a service of that name is registered with this framework object.
  virtual bool IsLocal(const KxString& name) = 0;
  // Finds a service: this framework object first, then the others it is
  // joined with. ERR_COMMF_SERVICE_NOT_FOUND when none has it.
  virtual KxErrorCode LocateService(const KxString& name, int proxyVersion, KxObjectAddress& address) = 0;
  // This host's IPv4 address, host order.
  virtual uint32_t GetLocalIPv4() = 0;
};

// The framework's second entry point (service "CACommFramework").
class KxCACommFramework : public KxCommFramework {
 public:
  static KxString GetServiceName() { return "CACommFramework"; }
};

#endif
