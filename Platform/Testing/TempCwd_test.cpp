/*
 * Runs the temporary directory helper against the real file system. The first test copies the
 * directory name out of an inner scope, so the checks after the closing brace see what the
 * destructor left behind; the second nests one helper in another to show that TMPDIR picks the
 * parent.
 */
#include "TempCwd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(TempCwd, EntersFreshDirectoryAndRemovesTheTree) {
  const std::string before = std::filesystem::current_path().string();
  std::string made;
  {
    kxtest::TempCwd cwd;
    made = cwd.path();
    EXPECT_EQ(std::filesystem::current_path().string(), made);
    EXPECT_NE(made, before);
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    kxtest::WriteFile("sub/f.txt", "x");
    kxtest::WriteIni("a.ini", {{"", {{"top", "1"}}}, {"S", {{"k", "v"}, {"j", "w=x"}}}});
    std::ifstream in("a.ini");
    std::stringstream s;
    s << in.rdbuf();
    // The unnamed section gets no header line, and "w=x" is written as it stands.
    EXPECT_EQ(s.str(), "top=1\n[S]\nk=v\nj=w=x\n");
  }
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(TempCwd, HonoursTmpdir) {
  kxtest::TempCwd outer;
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the text getenv pointed to.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", outer.path().c_str(), 1);
  {
    kxtest::TempCwd inner;
    EXPECT_EQ(inner.path().rfind(outer.path() + "/kxtest.", 0), 0u) << inner.path();
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(std::filesystem::current_path().string(), outer.path());
}

}  // namespace
