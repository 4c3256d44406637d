/*
 * Checks the id store through real ini files. Each test that writes a file first sets up a
 * TempCwd, because the store's relative file name follows the working directory. The tests cover
 * the round trip of the three ids, a file that doesn't exist yet, a path that can't be written,
 * and the shared instance with its replacement by a fake.
 */
#include "KxUniqueID.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "KxIniParameters.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

// Returns the whole file as bytes, so a test can compare the exact layout; a file that can't be
// opened gives "".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KxUniqueID, SetGetRemoveEachIdInKestrionIni) {
  kxtest::TempCwd cwd;
  // Starts with a foreign section, so the comparison of the whole file below also shows that
  // storing ids leaves other settings alone.
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"Name", "ps"}}}});
  KxUniqueID ids("kestrion.ini");
  EXPECT_EQ(L"", ids.GetQRMServerUID());
  EXPECT_EQ(L"", ids.GetRuleDeskUID());
  EXPECT_EQ(L"", ids.GetDASUID());

  EXPECT_TRUE(ids.SetQRMServerUID(L"q-1"));
  EXPECT_TRUE(ids.SetRuleDeskUID(L"r-\u00e9"));  // stored as UTF-8
  EXPECT_TRUE(ids.SetDASUID(L"d-1"));
  EXPECT_TRUE(ids.SetDASUID(L"d-2"));  // replaces in place
  EXPECT_EQ(L"q-1", ids.GetQRMServerUID());
  EXPECT_EQ(L"r-\u00e9", ids.GetRuleDeskUID());
  EXPECT_EQ(L"d-2", ids.GetDASUID());
  // DAS was set twice but appears once, with the later value, and U+00E9 has become the two bytes
  // C3 A9.
  EXPECT_EQ("[PolicyServer]\nName=ps\n\n[UID]\nQRMServer = q-1\nRuleDesk = r-\xc3\xa9\nDAS = d-2\n",
            ReadAll("kestrion.ini"));

  // The ini-parameter reader sees the same id.
  std::string uid;
  EXPECT_EQ(0u, KxIniParameters("kestrion.ini").GetQRMServerUID(uid));
  EXPECT_EQ("q-1", uid);

  EXPECT_TRUE(ids.RemoveRuleDeskUID());
  EXPECT_TRUE(ids.RemoveRuleDeskUID());  // already gone
  EXPECT_EQ(L"", ids.GetRuleDeskUID());
  EXPECT_EQ(L"q-1", ids.GetQRMServerUID());
  // An empty id is refused and must not erase the stored one, as the next line checks.
  EXPECT_FALSE(ids.SetQRMServerUID(L""));
  EXPECT_EQ(L"q-1", ids.GetQRMServerUID());
}

TEST(KxUniqueID, MissingFileIsCreatedOnSetAndRemoveOfNothingSucceeds) {
  kxtest::TempCwd cwd;
  KxUniqueID ids;
  EXPECT_TRUE(ids.RemoveDASUID());
  EXPECT_TRUE(ids.SetDASUID(L"d"));
  // A second object has no state in common with the first, so the id must have come from the file.
  EXPECT_EQ(L"d", KxUniqueID("kestrion.ini").GetDASUID());
}

TEST(KxUniqueID, UnwritableFileFails) {
  kxtest::TempCwd cwd;
  KxUniqueID ids("no-such-dir/kestrion.ini");
  EXPECT_FALSE(ids.SetRuleDeskUID(L"r"));
  EXPECT_EQ(L"", ids.GetRuleDeskUID());
}

TEST(KxUniqueID, InstanceIsMadeOnceOverKestrionIniInTheWorkingDirectory) {
  kxtest::ScopedSingleton<KxUniqueID> clean(nullptr);
  KxUniqueID* first = KxUniqueID::GetUIDInstance();
  ASSERT_NE(nullptr, first);
  // Frees the instance when the test ends.
  std::unique_ptr<KxUniqueID> owner(first);  // made under the test's empty slot
  EXPECT_EQ(first, KxUniqueID::GetUIDInstance());
  EXPECT_EQ("kestrion.ini", first->GetFileName());
  {
    // The instance was made before this directory change, yet it reads the file here: it holds
    // only the relative name and opens the file on each call.
    kxtest::TempCwd cwd;
    kxtest::WriteIni("kestrion.ini", {{"UID", {{"QRMServer", "from-cwd"}}}});
    EXPECT_EQ(L"from-cwd", KxUniqueID::GetUIDInstance()->GetQRMServerUID());
  }
  KxUniqueID fake("other.ini");
  kxtest::ScopedSingleton<KxUniqueID> swap(&fake);
  EXPECT_EQ(&fake, KxUniqueID::GetUIDInstance());
}

}  // namespace
