#ifndef KXDALTMESSAGEFACTORY_H
#define KXDALTMESSAGEFACTORY_H

#include <memory>

#include "KxDALTMessage.h"

// Chooses the trace message class of one traced message by its type code
// and direction. No state.
class KxDALTMessageFactory {
 public:
  // `buffer` holds the `size` traced bytes of one message; `messageType` is
  // its command word, `direction` 0 for a request, else a response. Types
  // without a decoder give a plain message; a request of a type the factory
  // does not know gets direction 2. What a constructor throws (a message
  // cut short) passes to the caller.
  std::unique_ptr<KxDALTMessage> createMessage(const char* buffer, unsigned long size, short messageType,
                                               int direction) const;
};

#endif
