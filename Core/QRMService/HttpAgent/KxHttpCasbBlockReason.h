#ifndef KXHTTPCASBBLOCKREASON_H
#define KXHTTPCASBBLOCKREASON_H

#include "KxHttpPageHandler.h"

// "/cgi-bin/casb-block.cgi": the page "casbBlock" for the request's block entry.
class KxHttpCasbBlockReason : public KxHttpPageHandler {
 public:
  KxHttpCasbBlockReason() : KxHttpPageHandler(CASB_BLOCK_NAME, CASB_BLOCK_KEY) {}
  ~KxHttpCasbBlockReason() override = default;
};

#endif
