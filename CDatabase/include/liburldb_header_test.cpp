// The public C header sits beside the C++ classes whose names the library's
// private typedefs would clash with.
#include <gtest/gtest.h>

#include "KxFile.h"
#include "KxUrl.h"
#include "liburldb.h"

namespace {

TEST(LiburldbHeader, CoexistsWithTheCppClasses) {
  KxUrl url("http://example.com/index.html");
  EXPECT_EQ("example.com", url.getHostname());
  KxFile file;
  EXPECT_FALSE(file.IsOpen());
  KxCategorizationEngineVersionInfo_ info{};
  KxCategorizationEngineGetVersion(&info);
  EXPECT_EQ(5, info.m_majorVersionNumber);
  EXPECT_EQ(13, info.m_buildVersionNumber);
}

}  // namespace
