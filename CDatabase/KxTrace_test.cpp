#include "KxTrace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "KxFileSystem.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Slurp;
using kxurldbtest::TraceCapture;

class KxTraceTest : public kxurldbtest::EngineTest {
 protected:
  bool StartEngine() const override { return false; }
  void SetUp() override {
    EngineTest::SetUp();
    KxCategorizationEngineSetTraceHandler(nullptr);
  }
};

TEST_F(KxTraceTest, LevelAdmitsMessagesAndShapesTheLine) {
  KxTraceObject* t = KxTraceObjectInit("t.log", KxTraceLevelAudit);
  ASSERT_NE(nullptr, t);
  KxTraceMessage(t, KxTraceLevelDebug, "f.c", 7, "hidden %d", 1);
  KxTraceMessage(t, KxTraceLevelError, "f.c", 7, "shown %d", 2);
  KxTraceSetLevel(t, KxTraceLevelDebug);
  KxTraceMessage(t, KxTraceLevelAudit, "f.c", 8, "with position");
  KxTraceObjectDestroy(t);
  std::string text = Slurp("t.log");
  std::regex error(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d; THREAD: [0-9A-F]{8}; ERROR; shown 2\n)");
  EXPECT_TRUE(std::regex_search(text, error)) << text;
  EXPECT_EQ(std::string::npos, text.find("hidden"));
  EXPECT_NE(std::string::npos, text.find("; AUDIT; f.c:8: with position\n")) << text;
  EXPECT_EQ(0, KxTraceGetLevel(nullptr));
}

TEST_F(KxTraceTest, RotatesPastTheMaximumAndKeepsOneGeneration) {
  kxtest::WriteFile("t.log.1", "older generation");
  KxTraceObject* t = KxTraceObjectInit("t.log", KxTraceLevelError);
  KxTraceSetTraceFileMaxSize(t, 0);
  KxTraceSetTraceFileMaxSize(t, 1001);
  EXPECT_EQ(10485760, KxTraceGetTraceFileMaxSize(t));
  KxTraceSetTraceFileMaxSize(t, 1);
  std::string chunk(999, 'x');
  int lines = 0;
  uintmax_t before = 0;
  for (;;) {
    KxTraceMessage(t, KxTraceLevelError, "f.c", 1, "%d %s", lines++, chunk.c_str());
    uintmax_t now = std::filesystem::file_size("t.log");
    if (now < before) break;  // rotated
    before = now;
    ASSERT_LT(lines, 2000);
  }
  EXPECT_GT(before, 1048576u - 1100);
  EXPECT_LE(before, 1048576u);
  KxTraceMessage(t, KxTraceLevelError, "f.c", 1, "next");
  KxTraceObjectDestroy(t);
  std::string rotated = Slurp("t.log.1");
  EXPECT_GT(rotated.size(), 1048576u);
  // The write that passed the maximum is the rotated file's last line.
  std::string last = rotated.substr(rotated.rfind('\n', rotated.size() - 2) + 1);
  EXPECT_NE(std::string::npos, last.find("; " + std::to_string(lines - 1) + " x")) << last.substr(0, 60);
  EXPECT_EQ(std::string::npos, rotated.find("older"));
  EXPECT_NE(std::string::npos, Slurp("t.log").find("; ERROR; next\n"));
  EXPECT_EQ(std::string::npos, Slurp("t.log").find(" x"));
}

TEST_F(KxTraceTest, ReleaseEmptiesTheFileWhichKeepsReceivingLines) {
  KxTraceObject* t = KxTraceObjectInit("t.log", KxTraceLevelError);
  KxTraceMessage(t, KxTraceLevelError, "f.c", 1, "before");
  KxTraceReleaseTraceFile(t);
  EXPECT_EQ("", Slurp("t.log"));
  KxTraceMessage(t, KxTraceLevelError, "f.c", 1, "after");
  KxTraceObjectDestroy(t);
  std::string text = Slurp("t.log");
  EXPECT_EQ(std::string::npos, text.find("before"));
  EXPECT_NE(std::string::npos, text.find("after"));
}

TEST_F(KxTraceTest, HandlerGetsBareLinesOnlyWhileTheFileIsOpen) {
  KxCategorizationEngineSetTraceHandler(&TraceCapture::Handler);
  KxTraceObject* t = KxTraceObjectInit("t.log", KxTraceLevelAudit);
  KxTraceMessage(t, KxTraceLevelError, "f.c", 1, "to handler %s", "now");
  auto lines = TraceCapture::Take();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(10u, lines[0].level);
  EXPECT_EQ("to handler now", lines[0].text);
  EXPECT_EQ("", Slurp("t.log"));
  KxTraceObjectDestroy(t);

  KxTraceObject* noFile = KxTraceObjectInit(nullptr, KxTraceLevelDebug);
  ASSERT_NE(nullptr, noFile);
  KxTraceMessage(noFile, KxTraceLevelError, "f.c", 1, "dropped");
  KxTraceObjectDestroy(noFile);
  EXPECT_TRUE(TraceCapture::Take().empty());
  EXPECT_EQ(nullptr, KxTraceObjectInit("missing-dir/t.log", KxTraceLevelError));
}

}  // namespace
