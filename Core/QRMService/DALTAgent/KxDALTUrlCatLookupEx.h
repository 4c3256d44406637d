#ifndef KXDALTURLCATLOOKUPEX_H
#define KXDALTURLCATLOOKUPEX_H

#include <cstddef>
#include <vector>

#include "KxDALTBody.h"
#include "cKXCategory.h"

class KxUrl;

// Type 144: the categories of a batch of URLs with IPv4 addresses, from the
// category sources without the custom-URL step. Results come in request
// order with the entry ids echoed. An entry that runs past the body gets
// INVALID_REQUEST for the whole message.
class KxDALTUrlCatLookupEx : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;

 protected:
  // The batch with entries carrying `addressBytes` (4: IPv4, 16: IPv6 form).
  int HandleBatch(KxBStream& stream, KxDALTHeader& header, std::size_t addressBytes);
  // The categories of one URL, appended to `categories`.
  virtual void LookupOne(KxUrl& url, std::vector<cKXCategory>& categories);
};

#endif
