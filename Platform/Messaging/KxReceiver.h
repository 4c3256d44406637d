#ifndef KXRECEIVER_H
#define KXRECEIVER_H

#include "KxErrorCode.h"
#include "KxPrintSelf.h"

class KxMessage;

// Something the framework delivers messages to, on its delivery threads
// (several at once). Registered with KxCommFramework::RegisterReceiver or
// RegisterService; deregistration waits for deliveries in progress.
class KxReceiver : public KxPrintSelf {
 public:
  virtual KxErrorCode Receive(KxMessage& message) = 0;
};

#endif
