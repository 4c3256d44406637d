#ifndef KXDALTCATDESC_H
#define KXDALTCATDESC_H

#include "KxDALTBody.h"

// Type 134: the name of one category in the product language. An unknown
// number is answered with status 0 and an empty name; a body other than
// the 2-byte number gets INVALID_REQUEST.
class KxDALTCatDesc : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
};

#endif
