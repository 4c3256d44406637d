/*
 * Checks where the key comes from and that unusable key files are refused with a message that
 * gives the path but not the content. Files live in a temporary directory, and the variable is set
 * only for the scope of a test step.
 */
#include "KxEncryptionKey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "KxException.h"
#include "TempCwd.h"

namespace {

// Sets a variable for one scope. The destructor unsets it and does not restore an earlier value;
// the name is kept as a pointer and must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(m_name); }

 private:
  const char* m_name;
};

std::string KeyOf(const KxEncryptionKey& k) {
  return std::string(reinterpret_cast<const char*>(k.GetKey()), k.GetLength());
}

TEST(KxEncryptionKey, DefaultWithoutSettingAndFileWhenConfigured) {
  kxtest::TempCwd cwd;
  ::unsetenv(KxEncryptionKey::kKeyFileVariable);
  KxEncryptionKey def;
  EXPECT_EQ(def.GetLength(), 16u);

  // The explicit length 4 is needed because of the embedded zero byte; the final newline must come
  // back as part of the key.
  kxtest::WriteFile("key.bin", std::string("\x01\x00\x02\n", 4));
  ScopedEnv env(KxEncryptionKey::kKeyFileVariable, cwd.path() + "/key.bin");
  KxEncryptionKey fromFile;
  EXPECT_EQ(KeyOf(fromFile), std::string("\x01\x00\x02\n", 4));
}

TEST(KxEncryptionKey, BadKeyFilesAreRefusedWithoutShowingTheKey) {
  kxtest::TempCwd cwd;
  struct Case {
    const char* name;
    std::string content;  // "" with write=false: the file is missing
    bool write;
  };
  const Case cases[] = {{"missing", "", false}, {"empty", "", true}, {"too long", std::string(73, 'S'), true}};
  for (const Case& c : cases) {
    // The index gives each case its own path, k_0 to k_2.
    std::string path = cwd.path() + "/k_" + std::to_string(&c - cases);
    if (c.write) kxtest::WriteFile(path, c.content);
    ScopedEnv env(KxEncryptionKey::kKeyFileVariable, path);
    try {
      KxEncryptionKey key;
      ADD_FAILURE() << c.name;
    } catch (const KxException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name;
      // The 73-byte file is all S, so a run of them in the message would mean that key bytes
      // leaked.
      EXPECT_EQ(std::string(e.what()).find("SSSS"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
