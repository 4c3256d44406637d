#ifndef KXSTRINGMAPRESOURCE_H
#define KXSTRINGMAPRESOURCE_H

#include <string>

// Receives key/value pairs (the domain DN to NetBIOS name pairs of a forest).
class KxStringMapResource {
 public:
  virtual void Insert(const std::string& key, const std::string& value) = 0;

 protected:
  ~KxStringMapResource() = default;
};

#endif
