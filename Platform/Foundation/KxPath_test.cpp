/*
 * Checks extensions and joins on plain text, including the edge cases of empty paths and a null
 * pointer.
 */
#include "KxPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(KxPath, GetExtension) {
  // The cases cover a dot in a directory name, a leading dot, a trailing dot and several dots,
  // where the last one decides.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "txt"},        {"x.tar.gz", "gz"}, {"noext", ""}, {"a.d/file", ""},
      {"dir/.hidden", "hidden"}, {"trailing.", ""},  {"", ""},      {"/srv/www/index.HTML", "HTML"},
  };
  for (const auto& c : cases) EXPECT_EQ(KxPath(c.first).GetExtension(), c.second) << c.first;
}

TEST(KxPath, JoinPutsOneSeparator) {
  EXPECT_EQ((KxPath("a") / "b").GetPath(), "a/b");
  EXPECT_EQ((KxPath("a/") / "index.html").GetPath(), "a/index.html");
  EXPECT_EQ((KxPath("") / "b").GetPath(), "b");
  EXPECT_EQ((KxPath("/") / "etc").GetPath(), "/etc");
  // A null pointer must become an empty path, as std::string may not be built from one.
  EXPECT_EQ(std::string(KxPath(static_cast<const char*>(nullptr)).c_str()), "");
}

}  // namespace
