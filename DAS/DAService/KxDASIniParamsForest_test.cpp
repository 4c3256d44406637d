/*
 * Runs the forest and section readers against real das.ini and das.json files in a temporary
 * working directory. A test writes its files first and then constructs KxDASIniParams, whose
 * constructor reads them; the results are checked through the getters, the captured log and the
 * files left on disk. Further reads on the same object show what is replaced and what is kept. The
 * fixture supplies a das.ini with UID mode on and both sections empty, so a test that passes only
 * JSON sees the default settings.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cwctype>
#include <fstream>
#include <iterator>

#include "EventLogCapture.h"
#include "KxDASIniParams.h"
#include "KxFileSystem.h"
#include "KxInetAddress.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"

namespace {

// Binary mode, since tests compare the text byte for byte to show that a file was left alone.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json::Value ParseFile(const std::string& path) {
  Json::Value root;
  std::ifstream in(path);
  Json::CharReaderBuilder builder;
  std::string errors;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

class KxDASForestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    // The two sections are empty but must exist: a missing one fails its reader before das.json is
    // opened.
    kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}}, {"UIDService", {}}, {"LDAP", {}}});
  }
  void TearDown() override { kxtest::ResetPlatform(); }

  // A fresh parameter set (the constructor already reads das.ini and das.json).
  std::unique_ptr<KxDASIniParams> Read(const std::string& json) {
    // Must precede the constructor, which reads the file at once.
    kxtest::WriteFile("das.json", json);
    return std::make_unique<KxDASIniParams>();
  }
  std::string AllLog() const {
    std::string text;
    for (const std::string& line : capture.Lines()) text += line + "\n";
    return text;
  }

  // First: the platform is reset before the capture below is made.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  // Debug level, because the parameter lines that some tests look for are logged at that severity.
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
};

TEST_F(KxDASForestTest, EmptyDocumentGivesNothing) {
  auto params = Read("{}");
  EXPECT_TRUE(params->GetForests().empty());
  EXPECT_TRUE(params->GetLDAPForestMap().empty());
  EXPECT_EQ(0u, params->ReadIniFileUID("das.ini"));
  EXPECT_EQ(0u, params->ReadIniFileLDAP("das.ini"));
  EXPECT_EQ(0u, params->ReadFileFromDisk("das.ini"));
}

TEST_F(KxDASForestTest, ContextsTable) {
  // One forest without contexts and one with three: an empty object for the defaults, one with
  // every member set, and one with scopes outside the known values.
  auto params = Read(R"J({"ldap_forest": [
      {"server_name": "a.example"},
      {"server_name": "b.example", "forest_context": [
         {},
         {"ContextName": "ou=x", "ForestUserScope": 1, "ForestGroupScope": 0, "ForestExclude": 257,
          "ForestLevel": 7, "ForestIncludeGroupUsers": 0, "ForestUseCustomFilters": 1,
          "ForestUserFilter": "(u=1)", "ForestGroupFilter": "(g=1)"},
         {"ForestUserScope": 3, "ForestGroupScope": -1}]}]})J");
  DASDirectoryForestList_wt forests = params->GetForests();
  ASSERT_EQ(2u, forests.size());
  EXPECT_EQ(L"a.example", forests[0].hostname);
  EXPECT_TRUE(forests[0].contexts.empty());
  ASSERT_EQ(3u, forests[1].contexts.size());
  const DASDirectoryForestContext_wt& empty = forests[1].contexts[0];
  EXPECT_EQ(L"", empty.context);
  EXPECT_EQ(SCOPE_SUBTREE, empty.userScope);
  EXPECT_EQ(SCOPE_SUBTREE, empty.groupScope);
  EXPECT_EQ(0, empty.exclude);
  EXPECT_EQ(1u, empty.level);
  EXPECT_EQ(1, empty.includeGroupUsers);
  EXPECT_EQ(0, empty.useCustomFilters);
  const DASDirectoryForestContext_wt& full = forests[1].contexts[1];
  EXPECT_EQ(L"ou=x", full.context);
  EXPECT_EQ(SCOPE_ONELEVEL, full.userScope);
  EXPECT_EQ(SCOPE_NONE, full.groupScope);
  // The member is stored in one byte, so 257 comes out as 257 - 256 = 1.
  EXPECT_EQ(1, full.exclude);
  EXPECT_EQ(7u, full.level);
  EXPECT_EQ(0, full.includeGroupUsers);
  EXPECT_EQ(1, full.useCustomFilters);
  EXPECT_EQ(L"(u=1)", full.userFilter);
  EXPECT_EQ(L"(g=1)", full.groupFilter);
  // Neither 3 nor -1 matches a case in ToEScope; the -1 arrives there as a large unsigned number.
  EXPECT_EQ(SCOPE_NONE, forests[1].contexts[2].userScope);
  EXPECT_EQ(SCOPE_NONE, forests[1].contexts[2].groupScope);

  // A second read of das.ini leaves one entry per forest.
  EXPECT_EQ(0u, params->ReadFileFromDisk("das.ini"));
  // Still 2 and not 4, because the UID reader clears the list before the forest reader appends to
  // it.
  EXPECT_EQ(2u, params->GetForests().size());
}

TEST_F(KxDASForestTest, WrongTypesStopTheReadAndKeepWhatCameBefore) {
  // The second forest gives the number as text, which asInt rejects with an exception.
  auto params = Read(R"J({"ldap_forest": [
      {"server_name": "a.example", "forest_context": [{"ForestExclude": 1}]},
      {"server_name": "b.example", "forest_context": [{"ForestExclude": "1"}]}]})J");
  // The message has no space between "file" and the path, so the expected text has none either.
  EXPECT_TRUE(capture.Contains("Exception caught when parsing json filedas.json. "));
  EXPECT_TRUE(capture.Contains("decode DAS Forest error"));
  // The forest that threw was not yet in the list, while the one before it had been completed.
  ASSERT_EQ(1u, params->GetForests().size());
  EXPECT_EQ(L"a.example", params->GetForests()[0].hostname);
}

TEST_F(KxDASForestTest, ServerPorts) {
  auto params = Read(R"J({"ldap_forest": [{"server_name": "p.example", "server_port": 70000},
                                          {"server_name": "q.example"}]})J");
  auto servers = params->GetLDAPForestMap();
  ASSERT_EQ(2u, servers.size());
  // 70000 - 65536 = 4464, since the port keeps 16 bits.
  EXPECT_EQ(4464, servers["p.example"].m_serverPort);
  EXPECT_EQ(3268, servers["q.example"].m_serverPort);

  capture.Clear();
  auto negative = Read(R"J({"ldap_forest": [{"server_name": "n.example", "server_port": -1}]})J");
  EXPECT_TRUE(capture.Contains("Exception caught when parsing json file"));
  // The exception comes while the port is read, before the server would be added to the map.
  EXPECT_TRUE(negative->GetLDAPForestMap().empty());
}

TEST_F(KxDASForestTest, ServersDifferingInCaseShareOneEntry) {
  auto params = Read(R"J({"ldap_forest": [
      {"server_name": "LDAP.example", "server_port": 389, "admin_user": "first"},
      {"server_name": "ldap.EXAMPLE", "server_port": 636, "admin_user": "second"}]})J");
  // The forest list keeps both spellings; only the server map folds them into one.
  EXPECT_EQ(2u, params->GetForests().size());
  auto servers = params->GetLDAPForestMap();
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ("LDAP.example", servers.begin()->second.m_serverName);
  EXPECT_EQ("first", servers.begin()->second.m_adminUsername);
  EXPECT_EQ(389, servers.begin()->second.m_serverPort);
}

TEST_F(KxDASForestTest, PlainPasswordIsProtectedInPlace) {
  auto params = Read(R"J({"ldap_forest": [{"server_name": "ldap.example", "server_port": 389,
      "admin_user": "cn=admin", "admin_password": "s3cret!", "extra": [1, 2]}], "comment": "kept"})J");
  // Memory holds the plain password even though the same read has replaced it in the file.
  EXPECT_EQ("s3cret!", params->GetLDAPForestMap()["ldap.example"].m_adminPassword);
  struct stat info;
  ASSERT_EQ(0, ::stat("das.json", &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  const std::string text = ReadAll("das.json");
  EXPECT_EQ(std::string::npos, text.find("s3cret!"));
  // Pins the written layout, an indent of three spaces and " : ", and shows that a member unknown
  // to the reader survives.
  EXPECT_NE(std::string::npos, text.find("\n   \"comment\" : \"kept\",\n"));
  EXPECT_EQ('\n', text.back());
  Json::Value root = ParseFile("das.json");
  const Json::Value& forest = root["ldap_forest"][0];
  EXPECT_EQ(1, forest["encrypted_password"].asInt());
  EXPECT_EQ(2u, forest["extra"].size());
  EXPECT_EQ(48u, forest["admin_password"].asString().size());  // 4 + 2 x 7 bytes, padded to 24
  // A second read decrypts the same password and leaves the file alone.
  auto again = std::make_unique<KxDASIniParams>();
  // This time the flag is set, so the password comes through Decrypt, and with nothing to replace
  // the file is not written.
  EXPECT_EQ("s3cret!", again->GetLDAPForestMap()["ldap.example"].m_adminPassword);
  EXPECT_EQ(text, ReadAll("das.json"));
  // The password is in no log line, plain or protected.
  const std::string log = AllLog();
  EXPECT_EQ(std::string::npos, log.find("s3cret!"));
  EXPECT_EQ(std::string::npos, log.find(forest["admin_password"].asString()));
  // This line comes from the first read, which found plain text; the next one comes from the
  // second read, which found the flag set.
  EXPECT_NE(std::string::npos, log.find("\tParameter DAS_LDAP [admin_password] is set to: ****"));
  EXPECT_NE(std::string::npos, log.find("\tParameter DAS_LDAP [admin_password] is encrypted and set to****"));
}

TEST_F(KxDASForestTest, ProtectedFormLengthsAndWideCharacters) {
  unsigned char key[64];
  unsigned int length = 0;
  KxDASIniParams::GenerateKey(key, &length, "admin", "ldap.example", 389);
  // The full length of a SHA-512 digest.
  ASSERT_EQ(64u, length);
  KxWString out;
  ASSERT_TRUE(KxDASIniParams::Encrypt(L"ab", out, key, length));
  // 4 + 2 x 2 = 8 bytes is exactly one block, hence 16 hex digits.
  EXPECT_EQ(16u, out.size());
  ASSERT_TRUE(KxDASIniParams::Encrypt(L"abc", out, key, length));
  // 4 + 2 x 3 = 10 bytes is padded to 16, hence 32 hex digits.
  EXPECT_EQ(32u, out.size());
  for (wchar_t c : out) EXPECT_TRUE(std::iswxdigit(c) && !std::iswlower(c));
  KxWString back;
  ASSERT_TRUE(KxDASIniParams::Decrypt(out, back, key, length));
  EXPECT_EQ(L"abc", back);
  ASSERT_TRUE(KxDASIniParams::Encrypt(KxWString(1, static_cast<wchar_t>(0x1F600)), out, key, length));
  ASSERT_TRUE(KxDASIniParams::Decrypt(out, back, key, length));
  // Each character is stored in 16 bits: 0x1F600 & 0xFFFF = 0xF600.
  EXPECT_EQ(KxWString(1, static_cast<wchar_t>(0xF600)), back);
  // Empty input is treated differently in the two directions: Encrypt refuses it, Decrypt accepts
  // it and returns an empty password.
  EXPECT_FALSE(KxDASIniParams::Encrypt(L"", out, key, length));
  EXPECT_TRUE(KxDASIniParams::Decrypt(L"", back, key, length));
  EXPECT_EQ(L"", back);
  EXPECT_FALSE(KxDASIniParams::Decrypt(L"XYZ", back, key, length));
  EXPECT_FALSE(KxDASIniParams::Decrypt(L"00112233", back, key, length));  // not whole blocks
}

TEST_F(KxDASForestTest, ChangedServerPortBreaksTheProtectedPassword) {
  // Only the side effect matters here: the constructor rewrites das.json with the protected
  // password, and the object is dropped.
  Read(R"J({"ldap_forest": [{"server_name": "ldap.example", "server_port": 389, "admin_user": "u",
                            "admin_password": "pw"}, {"server_name": "later.example"}]})J");
  Json::Value root = ParseFile("das.json");
  // The HMAC message changes from "ldap.example389" to "ldap.example390", so the key no longer
  // matches the stored text.
  root["ldap_forest"][0]["server_port"] = 390;
  kxtest::WriteFile("das.json", Json::writeString(Json::StreamWriterBuilder(), root));
  capture.Clear();
  KxDASIniParams params;
  EXPECT_TRUE(capture.Contains("Fail to encrypted admin_password"));
  EXPECT_TRUE(capture.Contains("decode LDAP Forest [] error"));
  // later.example is missing too, because the reader returns at the first password it cannot
  // decrypt.
  EXPECT_TRUE(params.GetLDAPForestMap().empty());
}

TEST_F(KxDASForestTest, EmptyPlainPasswordKeepsTheLaterForests) {
  // Covers an empty password, and a missing one beside an explicit false flag; neither has
  // anything to encrypt.
  const std::string json = R"J({"ldap_forest": [{"server_name": "anon.example", "admin_password": ""},
                                                {"server_name": "later.example", "encrypted_password": false}]})J";
  auto params = Read(json);
  auto servers = params->GetLDAPForestMap();
  ASSERT_EQ(2u, servers.size());
  EXPECT_EQ("", servers["anon.example"].m_adminPassword);
  // Identical text, whereas a rewrite would have changed the layout.
  EXPECT_EQ(json, ReadAll("das.json"));
}

TEST_F(KxDASForestTest, FailedRewriteLeavesTheOldFile) {
  ASSERT_EQ(0, ::mkdir("ro", 0755));
  // Moves the JSON file into its own folder, so that the folder's permissions can be changed
  // without touching das.ini.
  kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}, {"JSONPATH", "ro/das.json"}}},
                               {"UIDService", {}},
                               {"LDAP", {}}});
  const std::string json = R"J({"ldap_forest": [{"server_name": "x.example", "admin_password": "pw"}]})J";
  kxtest::WriteFile("ro/das.json", json);
  {
    // A read-only folder stops others; a file-size limit stops root as well.
    ASSERT_EQ(0, ::chmod("ro", 0555));
    struct rlimit old;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    struct rlimit tiny = old;
    // 16 bytes is less than the document needs, so writing the replacement fails partway even
    // where folder permissions do not apply.
    tiny.rlim_cur = 16;
    // Exceeding the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with an error instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &tiny));
    // Constructed while the limits are in force, so its rewrite fails. They are lifted again
    // before the checks.
    KxDASIniParams params;
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ::chmod("ro", 0755);
    // A failed rewrite costs nothing in memory: the server and its password are still available.
    EXPECT_EQ("pw", params.GetLDAPForestMap()["x.example"].m_adminPassword);
  }
  EXPECT_EQ(json, ReadAll("ro/das.json"));
  std::vector<KxPath> entries;
  KxFileSystem::GetFilesInDirectory("ro", entries);
  // Only das.json remains, so the failed attempt left no partial file behind.
  EXPECT_EQ(1u, entries.size());
}

TEST_F(KxDASForestTest, UidAndLdapSections) {
  kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}},
                               {"UIDService", {{"SchDay", "Mon, fri"}, {"SchEndHour", "300"},
                                               {"SyncServiceAddress", "sync.example"}, {"SyncServicePort", "8443"}}},
                               {"LDAP", {{"Type", "1"}, {"UseSSL", "1"}, {"MemberAttr", "member"}}}});
  auto params = Read(R"J({"ldap_forest": [{"server_name": "s.example", "admin_user": "u", "admin_password": "p"}]})J");
  // Monday is bit 1 and Friday bit 5: 2 + 32 = 34. The space and the lower-case "fri" make no
  // difference.
  EXPECT_EQ(34, params->GetScheduleDay());
  // The hour is kept in one byte: 300 - 256 = 44.
  EXPECT_EQ(44, params->GetScheduleEndHour());
  EXPECT_EQ(21, params->GetScheduleStartHour());
  EXPECT_TRUE(capture.Contains("Parameter DASUID [SchDay] is set to: \""));  // 34 written as one character
  EXPECT_TRUE(capture.Contains("Parameter DAS_LDAP[UseSSL] is set to: 1"));
  DASConfig_wt config;
  config.status.dsStatus = STATUS_AUTH;
  // Set so that the reset can be seen: the call must clear this counter yet keep dsStatus.
  config.status.usersAdded = 5;
  EXPECT_EQ(0u, params->GetDASConfiguration(config));
  EXPECT_EQ(STATUS_AUTH, config.status.dsStatus);
  EXPECT_EQ(0u, config.status.usersAdded);
  EXPECT_EQ(55845, config.diagPort);
  EXPECT_EQ(34, config.days);
  EXPECT_EQ(8443, config.syncServicePort);
  EXPECT_EQ(L"sync.example", config.syncServiceAddress);
  EXPECT_EQ(1u, config.forests.size());
  KxLdapConfig ldap;
  params->GetLDAPConf(ldap);
  // The section has Type 1; without it the default would be 2.
  EXPECT_EQ(KxLdapConfig::LDAP_NDS_TYPE, ldap.getType());
  EXPECT_TRUE(ldap.getUseSSL());
  EXPECT_EQ("Email", ldap.getEmailAddressAttr());
  EXPECT_EQ("memberOf", ldap.getMemberOfAttr());
  EXPECT_EQ("p", ldap.getServerMap()["s.example"].m_adminPassword);
  EXPECT_TRUE(ldap.isChanged());

  kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}}, {"UIDService", {{"SchDay", "Mon,Funday"}}},
                               {"LDAP", {}}});
  params->ReadFileFromDisk("das.ini");
  // One unknown name spoils the whole list: the result is every day, not Monday alone.
  EXPECT_EQ(127, params->GetScheduleDay());
}

TEST_F(KxDASForestTest, MissingSectionsAndFiles) {
  kxtest::EventLogCapture events;
  kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}}});
  KxDASIniParams params;
  // Raised from the constructor, since the file has UID mode on but no [UIDService] section.
  EXPECT_TRUE(events.HasEvent(0x315C000D));
  EXPECT_EQ(0xFFFFFFFFu, params.ReadIniFileUID("das.ini"));
  EXPECT_EQ(0xFFFFFFFFu, params.ReadFileFromDisk("das.ini"));
  kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}}, {"UIDService", {}}, {"LDAP", {}}});
  capture.Clear();
  // Success although das.json does not exist, because the section readers only log a failed forest
  // read.
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_TRUE(capture.Contains("ReadJsonFileLDAPForest unable to open json file [das.json"));
  kxtest::WriteFile("das.json", "{ not json");
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_TRUE(capture.Contains("ReadJsonFileLDAPForest unable to parse json file [das.json"));
  // 1200 nested arrays exceed JsonCpp's default depth limit of 1000. The parser throws there, and
  // the outcome must be the same log line as for malformed text.
  kxtest::WriteFile("das.json", "{\"ldap_forest\": " + std::string(1200, '[') + std::string(1200, ']') + "}");
  capture.Clear();
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_TRUE(capture.Contains("ReadJsonFileLDAPForest unable to parse json file [das.json"));
  // Valid JSON, but the root is an array, so parsing succeeds and the first member lookup throws.
  kxtest::WriteFile("das.json", "[1, 2]");
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_TRUE(capture.Contains("Exception caught when parsing json file"));
  // Without SupportUIDService the UID mode is off: reading the whole file still succeeds, but
  // asking for the UID section directly fails.
  kxtest::WriteIni("das.ini", {{"DAS", {}}, {"UIDService", {}}, {"LDAP", {}}});
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_EQ(0xFFFFFFFFu, params.ReadIniFileUID("das.ini"));
  EXPECT_TRUE(capture.Contains("ReadIniFileUID: didn't support the UID"));
}

}  // namespace
