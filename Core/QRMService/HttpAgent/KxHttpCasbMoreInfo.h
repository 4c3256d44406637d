#ifndef KXHTTPCASBMOREINFO_H
#define KXHTTPCASBMOREINFO_H

#include "KxHttpPageHandler.h"

// "/cgi-bin/casb-more-info.cgi": the page "casbMoreInfo" for the request's block entry.
class KxHttpCasbMoreInfo : public KxHttpPageHandler {
 public:
  KxHttpCasbMoreInfo() : KxHttpPageHandler(CASB_MOREINFO_NAME, CASB_MOREINFO_KEY) {}
  ~KxHttpCasbMoreInfo() override = default;
};

#endif
