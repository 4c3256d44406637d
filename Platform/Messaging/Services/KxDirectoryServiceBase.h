#ifndef KXDIRECTORYSERVICEBASE_H
#define KXDIRECTORYSERVICEBASE_H

#include <vector>

#include "KxService.h"

// Directory lookups of the policy server (service "KxDirectoryService").
class KxDirectoryServiceBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxDirectoryService"; }
  KxString GetName() override { return GetServiceName(); }
  // Fills `groups` with the paths of the user's groups; 0 on success.
  virtual KxErrorCode GetUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) = 0;
  // The qualified name of a user; 0 on success.
  virtual int QualifyUser(const KxWString& user, KxWString& qualified) = 0;
};

// The same service seen through the policy server's directory cache.
class KxDirectoryServiceCacheBase : public KxDirectoryServiceBase {};

#endif
