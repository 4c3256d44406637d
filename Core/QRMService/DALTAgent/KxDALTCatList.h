#ifndef KXDALTCATLIST_H
#define KXDALTCATLIST_H

#include <string>
#include <vector>

#include "KxDALTBody.h"
#include "cKXCategory.h"

// Type 133: every category number the service knows (the master database's
// tree, then the custom categories). Reads no body.
class KxDALTCatList : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;

  // u16 count and the numbers; shared with the address question (140).
  static void AppendCategories(std::string& body, const std::vector<cKXCategory>& categories);
};

#endif
