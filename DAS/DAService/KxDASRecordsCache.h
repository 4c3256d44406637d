#ifndef KXDASRECORDSCACHE_H
#define KXDASRECORDSCACHE_H

#include <string>

#include "KxDASTypes.h"
#include "KxDAServiceTypes.h"

// Runs the searches of the remote Query and Find requests (DN only, 110 s,
// 500 entries) and turns the result into a plain list of DNs. Keeps nothing
// between calls; thread-safe.
class KxDASRecordsCache {
 public:
  virtual ~KxDASRecordsCache() = default;

  // Appends the DNs found to `result` (left as it was on failure).
  DASTestStatus Query(const std::string& server, unsigned short port, const std::string& user,
                      const std::string& password, const std::string& context, const std::string& filter,
                      bool bUseSSL, bool bReferrals, bool bSubtree, StringList_t& result);
};

#endif
