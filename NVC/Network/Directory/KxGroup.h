#ifndef KXGROUP_H
#define KXGROUP_H

#include "KxDirectoryPath.h"

// A group given by its directory path; the end part is the group name.
class KxGroup : public KxDirectoryPath {
 public:
  explicit KxGroup(const KxWString& path) : KxDirectoryPath(path) {}
  KxGroup(const KxWString& DSType, const KxWString& domain, const KxWString& groupname)
      : KxDirectoryPath(DSType, domain, groupname) {}
  KxGroup(const KxWString& DSType, const KxWString& server, const KxWString& domain, const KxWString& groupname)
      : KxDirectoryPath(DSType, server, domain, groupname) {}
  ~KxGroup() override;
};

#endif
