#ifndef KXWORKSTATION_H
#define KXWORKSTATION_H

#include "KxDirectoryPath.h"

// A workstation given by its directory path; the end part is the workstation name.
class KxWorkstation : public KxDirectoryPath {
 public:
  explicit KxWorkstation(const KxWString& path) : KxDirectoryPath(path) {}
  KxWorkstation(const KxWString& DSType, const KxWString& domain, const KxWString& workstationname)
      : KxDirectoryPath(DSType, domain, workstationname) {}
  KxWorkstation(const KxWString& DSType, const KxWString& server, const KxWString& domain, const KxWString& workstationname)
      : KxDirectoryPath(DSType, server, domain, workstationname) {}
  ~KxWorkstation() override;
};

#endif
