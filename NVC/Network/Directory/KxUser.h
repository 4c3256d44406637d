#ifndef KXUSER_H
#define KXUSER_H

#include "KxDirectoryPath.h"

// A user given by its directory path; the end part is the user name.
class KxUser : public KxDirectoryPath {
 public:
  explicit KxUser(const KxWString& path) : KxDirectoryPath(path) {}
  KxUser(const KxWString& DSType, const KxWString& domain, const KxWString& username)
      : KxDirectoryPath(DSType, domain, username) {}
  KxUser(const KxWString& DSType, const KxWString& server, const KxWString& domain, const KxWString& username)
      : KxDirectoryPath(DSType, server, domain, username) {}
  ~KxUser() override;
  // The user name: the end part of the path ("" when there is none).
  const KxWString& getUsername() const { return getEnd(); }
};

#endif
