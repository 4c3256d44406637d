// Test support: a fixture that gives each test a fresh working directory, an
// initialised engine whose trace lines are captured, and resets every
// process-wide piece of the library afterwards.
#ifndef KXTESTENGINE_H
#define KXTESTENGINE_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "IPRanges/CustomDBIPMap.h"
#include "KxCategorizationEngine.h"
#include "KxEncryptedFile.h"
#include "KxMemory.h"
#include "KxTestHooks.h"
#include "TempCwd.h"

namespace kxurldbtest {

// The whole content of a file ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The four bytes of v, most significant first (headers and magic numbers).
inline std::string Be(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// n bytes of a fixed pattern of varied values.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

struct TraceLine {
  uint32_t level;
  std::string text;
};

class TraceCapture {
 public:
  static void Handler(uint32_t level, const char* line) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back({level, line});
  }
  static std::vector<TraceLine> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<TraceLine> out;
    out.swap(Lines());
    return out;
  }
  static bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& l : Lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<TraceLine>& Lines() {
    static std::vector<TraceLine> v;
    return v;
  }
};

inline KxCategorizationEngineInitParams DefaultParams() {
  KxCategorizationEngineInitParams p{};
  p.m_traceLevel = KxTraceLevelDebug;
  p.m_traceFilename = "urldb.trace";
  p.m_tpsWindowSize = 1000;
  p.m_maxIndexMemory = 300;
  return p;
}

// Puts the library's process-wide state back to its start.
inline void ResetLibrary() {
  KxCategorizationEngineDestroy();
  KxCategorizationEngineSetTraceHandler(nullptr);
  KxEncryptedFileGlobalDestroy();
  KxTestSetTimeOfDayHook(nullptr);
  KxTestSetSleepHook(nullptr);
  KxTestSetHostByNameHook(nullptr);
  KxTestFailNthAllocation(0);
  KxTestSetIndexMemoryBudget(0);
  KxCEMemoryPoolSet(nullptr);
  KxCEMemorySetDetectWrite(0);
  ShutdownCustomIPMaps();
  TraceCapture::Take();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cwd = std::make_unique<kxtest::TempCwd>();
    ResetLibrary();
    KxCategorizationEngineSetTraceHandler(&TraceCapture::Handler);
    if (StartEngine()) {
      KxCategorizationEngineInitParams p = DefaultParams();
      ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    }
  }
  void TearDown() override {
    ResetLibrary();
    m_cwd.reset();
  }
  virtual bool StartEngine() const { return true; }

  std::unique_ptr<kxtest::TempCwd> m_cwd;
};

}  // namespace kxurldbtest

#endif
