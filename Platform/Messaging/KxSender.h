#ifndef KXSENDER_H
#define KXSENDER_H

#include "KxErrorCode.h"
#include "KxPrintSelf.h"

class KxMessage;

// Something that sends messages through the framework.
class KxSender : public KxPrintSelf {
 public:
  virtual KxErrorCode Send(KxMessage& message) = 0;
};

#endif
