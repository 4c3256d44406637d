#ifndef KXCATEGORYDBFILES_H
#define KXCATEGORYDBFILES_H

// Test-only: small master database files for the agent's load tests.

#include <cstdint>
#include <string>

#include "KxDatabaseForTests.h"
#include "KxMasterDbBuilder.h"

namespace kxcattest {

// One site `host` in category 11, dated 2016-12-25.
inline kxdbgen::KxMasterDbBuilder MasterDb(std::uint32_t version, const std::string& host) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = version;
  info.year = 2016;
  info.month = 12;
  info.day = 25;
  b.SetInfo(info);
  b.AddSite(kxdbtest::SimpleSite({host}, {}, {11}));
  return b;
}

}  // namespace kxcattest

#endif
