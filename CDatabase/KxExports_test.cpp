// The shared library exports the public interface and nothing internal.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "liburldb.h"

namespace {

// Runs nm over the library at URLDB_SO_PATH and collects the names it defines for the dynamic
// linker. A failed popen, or an nm that prints nothing to its standard output, gives an empty set,
// so callers must check for that.
std::set<std::string> DynamicSymbols() {
  std::set<std::string> out;
  std::string command = std::string("nm -D --defined-only '") + URLDB_SO_PATH + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (s.size() && s.back() == '\n') s.pop_back();
    // The name is the last space-separated field: "0000000000001139 T KxRTULoad" gives KxRTULoad.
    // With no space in the line, rfind answers npos, npos + 1 wraps to 0 and the whole line is
    // kept.
    out.insert(s.substr(s.rfind(' ') + 1));
  }
  pclose(p);
  return out;
}

TEST(KxExports, OnlyThePublicInterfaceIsExported) {
  std::set<std::string> symbols = DynamicSymbols();
  // An empty set would let every EXPECT_FALSE below pass without having looked at anything, so the
  // test stops here.
  ASSERT_FALSE(symbols.empty());
  for (const char* name : {"KxCategorizationEngineInit", "KxCategorizationEngineMECheckCalculateSizes",
                           "KxCESharedMemoryHandleInit", "KxCEStatGetCounter", "hashlittle2", "KxStringBobHash",
                           "_GetVersion", "_GetBuild", "g_memoryPool", "c_endian", "c_endianPtr", "KxDatabaseInit",
                           "KxDatabaseLoadAndSwitchDatabase", "KxDatabaseUseRTU", "KxDatabaseIndex",
                           "KxDatabaseHandleInit", "KxRTULoad", "KxRTUGetVersionInfo",
                           "KxDatabaseLookup6WithOptions", "KxDatabaseLookup", "KxDatabaseGetCategoryList",
                           "KxDatabaseSaveXmlConfiguration", "KxEncryptedFileInitCipher", "KxDatabaseGetInfoEx"})
    EXPECT_TRUE(symbols.count(name)) << name;
  for (const char* name : {"HTInsert", "GetHostByNameSafely", "KxSleep", "KxMallocO", "KxFileOpen",
                           "KxCategorizationEngineGetTraceObject", "kx_regcomp", "g_cipher", "KxDatabaseDataInit",
                           "KxDatabaseHandleSharedInit", "KxDatabaseLockWrite", "KxRTUFileOpen",
                           "KxDatabaseLookupNoLock", "KxRTULookup", "KxDatabaseDataHostnameLookup"})
    EXPECT_FALSE(symbols.count(name)) << name;
}

TEST(KxExports, VersionFunctions) {
  // The STR forms compare characters; EXPECT_EQ on these results would compare pointers.
  EXPECT_STREQ("8.5.3", _GetVersion());
  EXPECT_STREQ("999", _GetBuild());
  EXPECT_STRNE("", _GetDescription());
  EXPECT_STRNE("", _GetProductName());
  EXPECT_EQ(66, *reinterpret_cast<const unsigned char*>(c_endianPtr));
}

}  // namespace
