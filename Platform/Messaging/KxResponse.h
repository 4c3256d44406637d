#ifndef KXRESPONSE_H
#define KXRESPONSE_H

#include "KxErrorCode.h"
#include "KxMessage.h"

// The reply to a request: METHOD_RETURN with the request's id, from the
// request's receiver back to its sender, the result code (u32) as its first
// item and room for `size` more bytes of results.
class KxResponse : public KxMessage {
 public:
  KxResponse(const KxMessage& request, KxErrorCode result, uint32_t size)
      : KxMessage(request.GetFrom(), request.GetTo(), request.GetId(), size + 4, METHOD_RETURN) {
    *this << static_cast<uint32_t>(result);
  }
};

#endif
