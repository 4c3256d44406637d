/*
 * Checks KxDASIniParams from the outside: ini files are written to a temporary directory, and the
 * getters, log lines, warnings and events are compared with what is expected. The constructor
 * already reads das.ini, so a test writes that file before it creates the object. Later changes to
 * the file take effect only through ReadIniFile or ReadFileFromDisk. The local address comes from
 * kestrion.ini and is cached for the process, not for the object, so tests that touch it depend on
 * the order of reset, write and read.
 */
#include "KxDASIniParams.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "EventLogCapture.h"
#include "KxDASLogger.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"

namespace {

using kxtest::IniEntries;

// Exposes the delay normalisation.
class Params : public KxDASIniParams {
 public:
  using KxDASIniParams::NormalizeDelayTime;
};

// Members are built in the order declared and destroyed in reverse, so the log capture ends before
// the temporary directory goes. Moving one of them changes what the others see.
class KxDASIniParamsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the file lands in the temporary directory. Without a
  // local address ReadIniFile would return 0xFFFFFFFF.
  void SetUp() override {
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Replaces the whole file, so keys from an earlier call are gone. An empty list still writes the
  // section DAS, which is not the same as a file without it.
  static void WriteDas(const IniEntries& das) { kxtest::WriteIni("das.ini", {{"DAS", das}}); }

  // First: the platform is reset before the capture below is made.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
};

// Covers two starting points: a new object keeps the constructor's values, and a loaded one keeps
// what it read last.
TEST_F(KxDASIniParamsTest, FileWithoutSectionDasChangesNothing) {
  kxtest::WriteIni("das.ini", {{"Other", {{"MaxThreads", "9"}}}});
  {
    KxDASIniParams fresh;
    EXPECT_TRUE(fresh.IsDASEnabledHttps());
    // "no.cert" and the empty attribute set show that no defaults of a read were applied; a
    // section DAS without keys would give "" and six names.
    EXPECT_EQ("no.cert", fresh.GetDASCertFile());
    EXPECT_TRUE(fresh.GetIncludeAttributes().empty());
    EXPECT_EQ(nullptr, fresh.GetEmailRegexPtr());
    // The delay is in milliseconds even though no section was read: the constructor's 60 seconds
    // are converted all the same.
    EXPECT_EQ(60000u, fresh.GetSSRetryDelay());
    EXPECT_EQ(60000u, fresh.GetBackupJobWait());
  }
  WriteDas({{"MaxThreads", "9"}, {"IncludeAttributes", "department"}});
  KxDASIniParams params;
  // The 3 stands in a section that must be ignored, so the 9 read before has to survive.
  kxtest::WriteIni("das.ini", {{"Other", {{"MaxThreads", "3"}}}});
  kxtest::EventLogCapture events;
  // Drops what the constructor logged, so that the count below covers the second read alone.
  capture.Clear();
  // A missing section is reported by a log line and an event, not by the return value, which stays
  // 0.
  EXPECT_EQ(0u, params.ReadIniFile("das.ini", 0));
  EXPECT_EQ(9, params.GetMaxThreads());
  EXPECT_EQ(1u, params.GetIncludeAttributes().count("department"));
  EXPECT_EQ("10.0.0.5", KxDASIniParams::GetLocalIP());
  int lines = 0;
  // Each comparison adds 0 or 1; counting proves that the message appears once, which a plain
  // search would not.
  for (const std::string& line : capture.Lines()) lines += line.find("Failed to get DAS initialization parameters") != std::string::npos;
  EXPECT_EQ(1, lines);
  ASSERT_EQ(1u, events.Events().size());
  EXPECT_TRUE(events.HasEvent(0x315C000D, 0x15C8000));
}

TEST_F(KxDASIniParamsTest, ReadPrimitives) {
  // In "nul" the literal is split because "\03" would be read as a single octal escape, and the
  // length 4 keeps the zero byte inside the string.
  KxDASIniParams::NameValueMap_t map{{"big", "70000"}, {"neg", "-1"}, {"empty", ""}, {"word", "abc"}, {"Text", " t "},
                                     {"nul", std::string("12\0" "3", 4)}};
  // The flag tells whether the key exists, not whether its value was usable: "big" gives the
  // default 77 with the flag true. Wrapped to 16 bits, 70000 would have been 4464. An empty value
  // counts as 0, and keys are case-sensitive, so "BIG" is absent.
  struct Case {
    const char* key;
    unsigned short value;
    bool set;
  };
  // A value that is no number in range gets the default (and a warning), not a wrapped or partial number.
  const Case cases[] = {{"big", 77, true}, {"neg", 77, true}, {"empty", 0, true}, {"word", 77, true},
                        {"nul", 77, true}, {"absent", 77, false}, {"BIG", 77, false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so the check fails if the call does not write
    // it.
    bool set = !c.set;
    EXPECT_EQ(c.value, KxDASIniParams::GetInitShort(c.key, map, 77, set)) << c.key;
    EXPECT_EQ(c.set, set) << c.key;
  }
  EXPECT_EQ(5u, KxDASIniParams::GetInitInt("neg", map, 5));
  // 70000 is too big for GetInitShort but fits an unsigned int, so here it is returned as it
  // stands.
  EXPECT_EQ(70000u, KxDASIniParams::GetInitInt("big", map, 5));
  // Blanks around a string value are kept.
  EXPECT_EQ(" t ", KxDASIniParams::GetInitString("Text", map, "d"));
  EXPECT_EQ("d", KxDASIniParams::GetInitString("text", map, "d"));
}

// The handler receives only the line, so it stores it in this global, which the test clears before
// each case.
std::vector<std::string> g_dasIniWarnings;
void RecordDasIniWarning(const std::string& line) { g_dasIniWarnings.push_back(line); }

// A value that does not parse is named with the default that is used in its
// place: for RestListenPort, the port the trigger then listens on.
TEST_F(KxDASIniParamsTest, ValuesThatDoNotParseNameTheDefaultUsed) {
  // For the port the getter and the warning differ on purpose of the check: the stored value is 0,
  // for none set, while the message names 5003.
  struct Case {
    const char* key;
    const char* value;
    std::function<void(const KxDASIniParams&)> check;
    const char* warning;
  };
  const Case cases[] = {
      {"RestListenPort", "5003 #x", [](const KxDASIniParams& p) { EXPECT_EQ(0, p.GetRestListenPort()); },
       "das.ini: [DAS] RestListenPort = \"5003 #x\" is not a valid value; using the default 5003"},
      {"RestListenPort", "70000", [](const KxDASIniParams& p) { EXPECT_EQ(0, p.GetRestListenPort()); },
       "das.ini: [DAS] RestListenPort = \"70000\" is not a valid value; using the default 5003"},
      {"MaxThreads", "9x", [](const KxDASIniParams& p) { EXPECT_EQ(6, p.GetMaxThreads()); },
       "das.ini: [DAS] MaxThreads = \"9x\" is not a valid value; using the default 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteDas({{c.key, c.value}});
    g_dasIniWarnings.clear();
    // Installed only around the constructor, which does the reading, and removed before the checks
    // run.
    KxIniFile::SetWarningHandler(&RecordDasIniWarning);
    KxDASIniParams params;
    KxIniFile::SetWarningHandler(nullptr);
    c.check(params);
    // Comparing the whole list also proves that the read gave no second warning.
    EXPECT_EQ(std::vector<std::string>{c.warning}, g_dasIniWarnings);
  }
}

// The delay goes in as seconds and comes out as milliseconds, and 0 retries become 1. The rows fit
// a limit of 86400 seconds for retries times delay: 2000 times 60 is 120000, so the delay drops to
// 86400 / 2000 = 43 whole seconds, or 43000. 100 times 3600 is also too much and gives 864
// seconds, while 5 times 60 passes unchanged.
TEST_F(KxDASIniParamsTest, DelayNormalisation) {
  struct Case {
    unsigned short retries;
    unsigned int delay;
    unsigned short retriesAfter;
    unsigned int millis;
  };
  const Case cases[] = {{0, 60, 1, 60000}, {5, 60, 5, 60000}, {2000, 60, 2000, 43000}, {100, 3600, 100, 864000},
                        {10, 10000, 10, 8640000}};
  for (const Case& c : cases) {
    // Both arguments are changed in place, so the constant table row is copied first.
    unsigned short retries = c.retries;
    unsigned int delay = c.delay;
    Params::NormalizeDelayTime(delay, retries);
    EXPECT_EQ(c.retriesAfter, retries);
    EXPECT_EQ(c.millis, delay);
  }
}

// Every row writes its own das.ini and builds a new object. That matters for NetBIOS pairs, which
// would otherwise carry over from one row to the next.
TEST_F(KxDASIniParamsTest, ValuesTable) {
  struct Case {
    const char* name;
    IniEntries das;
    std::function<void(const KxDASIniParams&)> check;
  };
  const Case cases[] = {
      {"cache memory in bytes", {{"UserCacheMaxMemory", "100"}},
       [](const KxDASIniParams& p) { EXPECT_EQ(104857600u, p.GetUCMaxSize()); }},
      {"cache memory default", {},
       [](const KxDASIniParams& p) { EXPECT_EQ(52428800u, p.GetUCMaxSize()); }},
      {"cache memory capped at 16 GiB", {{"UserCacheMaxMemory", "20000"}},
       [](const KxDASIniParams& p) { EXPECT_EQ(16384ULL * 1048576, p.GetUCMaxSize()); }},
      {"backup level above 2", {{"BackupLevel", "5"}},
       [](const KxDASIniParams& p) { EXPECT_EQ(KxDASIniParams::BJFull, p.GetBackupJobLevel()); }},
      {"backup level -1", {{"BackupLevel", "-1"}},
       [](const KxDASIniParams& p) { EXPECT_EQ(KxDASIniParams::BJFull, p.GetBackupJobLevel()); }},
      {"backup only", {{"BackupLevel", "1"}},
       [](const KxDASIniParams& p) { EXPECT_EQ(KxDASIniParams::BJBackupOnly, p.GetBackupJobLevel()); }},
      {"switches: exactly 1 versus non-zero",
       {{"EnableSun", "2"}, {"HttpsEnabled", "2"}, {"SupportUIDService", "2"}, {"NoEmptyEmail", "0"},
        {"EnableNestedGroup", "1"}},
       [](const KxDASIniParams& p) {
         // The value 2 separates the two kinds of switch: EnableSun and SupportUIDService are on
         // only at exactly 1, HttpsEnabled at any value tried here other than 0.
         EXPECT_FALSE(p.IsSunEnabled());
         EXPECT_TRUE(p.IsDASEnabledHttps());
         EXPECT_FALSE(p.IsDASEnabledUID());
         EXPECT_FALSE(p.IsNoEmptyEmail());
         EXPECT_TRUE(p.IsEnableNestedGroup());
       }},
      {"absent https keys read as on", {},
       [](const KxDASIniParams& p) {
         EXPECT_TRUE(p.IsDASEnabledHttps());
         // A section without these keys gives true and an empty file name, where the constructor
         // alone has false and "no.cert".
         EXPECT_TRUE(p.IsDASVerifyHostName());
         EXPECT_EQ("", p.GetDASCertFile());
         EXPECT_TRUE(p.IsSunEnabled());
         EXPECT_TRUE(p.IsBackupPrePingEnabled());
         EXPECT_TRUE(p.IsLDAPReferralsEnabled());
       }},
      {"explicit 0 turns https off", {{"HttpsEnabled", "0"}, {"HttpsVerifyHostName", "0"}},
       [](const KxDASIniParams& p) {
         EXPECT_FALSE(p.IsDASEnabledHttps());
         EXPECT_FALSE(p.IsDASVerifyHostName());
       }},
      {"delays read and normalised",
       {{"SyncServiceRetryCount", "0"}, {"SyncServiceRetryInterval", "60"}, {"DirServerRetryCount", "100"},
        {"DirServerRetryInterval", "3600"}},
       [](const KxDASIniParams& p) {
         // 0 retries are raised to 1. For the directory server, 100 tries of 3600 seconds exceed a
         // day, so the delay is cut to 864 seconds.
         EXPECT_EQ(1, p.GetSSRetryCount());
         EXPECT_EQ(60000u, p.GetSSRetryDelay());
         EXPECT_EQ(864000u, p.GetDSRetryDelay());
         EXPECT_EQ(60000u, p.GetBackupJobWait());
       }},
      {"attribute lists with a semicolon",
       {{"AttributesSeparator", ";"},
        {"IncludeAttributes", "department;title;NTLMIdentity"},
        {"FilterRegexAttributes", "cn;dn;objectGUID;department"},
        {"FilterWildcardAttributes", "a;;b"}},
       [](const KxDASIniParams& p) {
         // The six default names stay and the listed ones are added, but NTLMIdentity is left out.
         EXPECT_EQ((StringSet_t{"cn", "department", "dn", "mail", "memberOf", "objectGUID", "sAMAccountName", "title"}),
                   p.GetIncludeAttributes());
         // Of the four names listed only department is taken; cn, dn and objectGUID do not get
         // into the filter set. The default mail is present without being listed.
         EXPECT_EQ((StringSet_t{"department", "mail"}), p.GetFilterRegexAttributes());
         // The gap in "a;;b" yields an empty entry, and it is kept.
         EXPECT_EQ((StringSet_t{"", "a", "b", "mail"}), p.GetFilterWildcardAttributes());
       }},
      {"default sets", {{"IncludeAttributes", ""}},
       [](const KxDASIniParams& p) {
         // A key with an empty value adds nothing, not even an empty entry, so just the defaults
         // remain.
         EXPECT_EQ((StringSet_t{"cn", "dn", "mail", "memberOf", "objectGUID", "sAMAccountName"}),
                   p.GetIncludeAttributes());
         EXPECT_EQ(StringSet_t{"mail"}, p.GetFilterRegexAttributes());
         EXPECT_EQ(StringSet_t{"mail"}, p.GetFilterWildcardAttributes());
       }},
      {"NetBIOS pairs", {{"NetBiosName", "hostA|NBA|hostB|NBB|hostC"}},
       [](const KxDASIniParams& p) {
         // With no separator configured the list is split at "|" and read as host and name in
         // turn. hostC has no partner and is dropped, and the lookup is case-sensitive.
         EXPECT_EQ("NBA", p.GetNetBiosName("hostA"));
         EXPECT_EQ("NBB", p.GetNetBiosName("hostB"));
         EXPECT_EQ("", p.GetNetBiosName("hostC"));
         EXPECT_EQ("", p.GetNetBiosName("HOSTA"));
       }},
      {"empty separator leaves NetBIOS unsplit",
       {{"AttributesSeparator", ""}, {"NetBiosName", "hostA|NBA"}, {"IncludeAttributes", "x|y"}},
       [](const KxDASIniParams& p) {
         // An empty separator affects the two keys differently: the pair list is not split, so
         // hostA is unknown, while the attribute list is still split at "|".
         EXPECT_EQ("", p.GetNetBiosName("hostA"));
         EXPECT_EQ(1u, p.GetIncludeAttributes().count("y"));
       }},
      {"email pattern compiled", {{"EmailValidateRegex", "^[a-z]+@example\\.com$"}},
       [](const KxDASIniParams& p) {
         // ASSERT ends this check at once when no pattern was compiled.
         ASSERT_NE(nullptr, p.GetEmailRegexPtr());
         EXPECT_EQ("^[a-z]+@example\\.com$", p.GetEmailRegex());
       }},
      {"invalid email pattern emptied", {{"EmailValidateRegex", "["}},
       [](const KxDASIniParams& p) { EXPECT_EQ("", p.GetEmailRegex()); }},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same lines of code.
    SCOPED_TRACE(c.name);
    WriteDas(c.das);
    KxDASIniParams params;
    c.check(params);
  }
}

// The number in the message is the position in the split list, not the count of pairs: hosts stand
// at 0, 2 and 4, names at 1 and 3. hostC at 4 has nothing at 5, so no such line may appear.
TEST_F(KxDASIniParamsTest, NetBiosMessagesNameThePositions) {
  WriteDas({{"NetBiosName", "hostA|NBA|hostB|NBB|hostC"}});
  KxDASIniParams params;
  EXPECT_TRUE(capture.Contains("Netbios name [1] is NBA"));
  EXPECT_TRUE(capture.Contains("Netbios name [3] is NBB"));
  EXPECT_FALSE(capture.Contains("Netbios name [5]"));
  // The size is logged after its conversion to bytes: 50 times 1048576.
  EXPECT_TRUE(capture.Contains("Parameter [UserCacheMaxMemory] is set to: 52428800"));
}

TEST_F(KxDASIniParamsTest, RemovedKeysReturnToDefaultsButNetBiosPairsStay) {
  WriteDas({{"MaxThreads", "9"}, {"NetBiosName", "hostA|NBA"}, {"IncludeAttributes", "department"},
            {"EmailValidateRegex", "x"}});
  KxDASIniParams params;
  ASSERT_EQ(9, params.GetMaxThreads());
  // Keeps the first pattern so that it can be compared with the one held after the second read.
  KxDASIniParams::RegexPtr pattern = params.GetEmailRegexPtr();
  ASSERT_NE(nullptr, pattern);
  // Leaves the section in place but without keys, so this read applies defaults instead of being
  // skipped.
  WriteDas({});
  EXPECT_EQ(0u, params.ReadFileFromDisk("das.ini"));
  EXPECT_EQ(6, params.GetMaxThreads());
  EXPECT_EQ("NBA", params.GetNetBiosName("hostA"));
  EXPECT_EQ(0u, params.GetIncludeAttributes().count("department"));
  EXPECT_EQ("", params.GetEmailRegex());
  // The text is empty by now, yet the object still hands out the very same compiled pattern.
  EXPECT_EQ(pattern, params.GetEmailRegexPtr());
}

TEST_F(KxDASIniParamsTest, UidModeWithAnUnresolvableHostName) {
  kxnettest::ScopedResolver resolver;
  WriteDas({{"SupportUIDService", "1"}});
  KxDASIniParams params;
  // The constructor has already read the file in this mode, so its messages are removed before
  // counting.
  capture.Clear();
  // The failed lookup is only logged; the read itself still succeeds.
  EXPECT_EQ(0u, params.ReadIniFile("das.ini", 0));
  int lines = 0;
  for (const std::string& line : capture.Lines()) {
    lines += line.find("Make sure /etc/host has the correct IP for hostname:") != std::string::npos;
  }
  EXPECT_EQ(1, lines);
  // In this mode the address from kestrion.ini is not used: the result is the text of a default
  // KxInetAddress, not 10.0.0.5.
  EXPECT_EQ(KxInetAddress().ToString(), KxDASIniParams::GetLocalIP());
}

TEST_F(KxDASIniParamsTest, LocalAddressFromKestrionIni) {
  // Without this an address cached earlier could be returned and the missing file would go
  // unnoticed.
  KxDASIniParams::ResetLocalIP();
  KxFileSystem::RemoveIfExists("kestrion.ini");
  EXPECT_EQ("", KxDASIniParams::GetLocalIP());
  // The logger's critical severity arrives in the capture as LV_FATAL, and it also moves the
  // logger to its critical state.
  EXPECT_TRUE(capture.Has(kstr::diag::LV_FATAL, "Failed to get local server IP from kestrion.ini"));
  EXPECT_EQ(KxDASLogger::eStateCritical, KxDASLogger::s_tLogger.GetErrorState());
  WriteDas({});
  {
    KxDASIniParams params;
    // das.ini is in order here, so the error value comes from the missing local address alone.
    EXPECT_EQ(0xFFFFFFFFu, params.ReadIniFile("das.ini", 0));
  }
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.7"}}}});
  // The earlier failure was not cached, so the new file is picked up without a reset.
  EXPECT_EQ("10.0.0.7", KxDASIniParams::GetLocalIP());
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.8"}}}});
  EXPECT_EQ("10.0.0.7", KxDASIniParams::GetLocalIP());
}

TEST_F(KxDASIniParamsTest, IniFileStatAndLightLdapPort) {
  WriteDas({});
  KxDASIniParams params;
  // All zeros differ from the data of a real file, so the first call must report a change. Each
  // call also updates held, which is why the same question then gives false.
  struct stat64 held = {};
  EXPECT_TRUE(params.IniFileStat("das.ini", held));
  EXPECT_FALSE(params.IniFileStat("das.ini", held));
  KxFileSystem::RemoveIfExists("das.ini");
  // Removing the file counts as one change; after that its absence is the known state.
  EXPECT_TRUE(params.IniFileStat("das.ini", held));
  EXPECT_FALSE(params.IniFileStat("das.ini", held));

  EXPECT_EQ(636, params.GetLightLDAPPort(true));
  EXPECT_EQ(389, params.GetLightLDAPPort(false));
  // The same number as the default, but now written by the user, so it wins over 636.
  WriteDas({{"LightLDAPPort", "389"}});
  params.ReadIniFile("das.ini", 0);
  EXPECT_EQ(389, params.GetLightLDAPPort(true));
}

TEST_F(KxDASIniParamsTest, PathsAndPatterns) {
  // The directory has to exist, because only then does the path have a canonical form.
  ASSERT_EQ(0, ::mkdir("snapshots", 0755));
  std::string path = "./snapshots";
  KxDASIniParams::NormalizePath(path);
  // The working directory is made canonical too, since a temporary path may lead through a
  // symbolic link.
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(cwd.path()) + "/snapshots/", path);
  path = "./missing";
  KxDASIniParams::NormalizePath(path);
  EXPECT_EQ("./missing/", path);

  std::string pattern = "[";
  EXPECT_FALSE(KxDASIniParams::ValidateRegex(pattern, "a@b.com"));
  EXPECT_EQ("", pattern);
  // Does not match the whole address but compiles, which is enough to be accepted and left
  // unchanged.
  pattern = "a";
  EXPECT_TRUE(KxDASIniParams::ValidateRegex(pattern, "user@example.com"));
  EXPECT_EQ("a", pattern);

  WriteDas({{"SnapshotDir", "./snapshots"}, {"DiffDir", "./diffs"}});
  KxDASIniParams params;
  // Shows that paths from the ini file go through the same treatment: the existing directory
  // becomes absolute, the missing one stays relative.
  EXPECT_EQ(KxFileSystem::GetCanonicalPath(cwd.path()) + "/snapshots/", params.GetSnapshotDir());
  EXPECT_EQ("./diffs/", params.GetDiffDir());
}

TEST_F(KxDASIniParamsTest, PasswordsAreNeitherLoggedNorShown) {
  WriteDas({{"SyncServiceAuthPasswd", "authSecret1"}, {"SyncServiceProxyPassword", "proxySecret2"},
            {"SyncServiceProxyUser", "proxyUser"}});
  KxDASIniParams params;
  // Proves that both passwords were really read; otherwise their absence from the output below
  // would mean nothing.
  EXPECT_EQ("authSecret1", params.GetSyncAuthPasswd());
  EXPECT_EQ("proxySecret2", params.GetSSProxyPassword());
  std::ostringstream out;
  params.PrintSelf(out, KxPrintSelf::eAll);
  std::string text = out.str();
  // Joins the log lines to the printed text, so one search covers both.
  for (const std::string& line : capture.Lines()) text += line;
  EXPECT_EQ(std::string::npos, text.find("authSecret1"));
  EXPECT_EQ(std::string::npos, text.find("proxySecret2"));
  // A password that is set prints as four stars, while the user name is shown in full.
  EXPECT_NE(std::string::npos, out.str().find("    SyncServiceProxyPassword: ****\n"));
  EXPECT_NE(std::string::npos, out.str().find("    SyncServiceProxyUser: proxyUser\n"));
}

TEST_F(KxDASIniParamsTest, PrintSelfLayout) {
  // Without a section DAS the printout shows the constructor's values, which makes the expected
  // text fixed.
  kxtest::WriteIni("das.ini", {{"Other", {}}});
  KxDASIniParams params;
  std::ostringstream out;
  params.PrintSelf(out, KxPrintSelf::eNone);
  const std::string text = out.str();
  // Position 0 means that the output begins with these lines.
  EXPECT_EQ(0u, text.find("    MaxMemory: 0\n    MaxThreads: 6\n    DASPort: 58901\n"));
  // An unset password prints as nothing, not as stars, so the printout still tells whether one is
  // configured.
  EXPECT_NE(std::string::npos, text.find("    SyncServiceProxyPassword: \n"));
  // The spacing is part of the check: this label has one leading blank, the next line four.
  EXPECT_NE(std::string::npos, text.find("\n CustomObjectGUID: \n    EnableNestedGroup: 0\n"));
  EXPECT_NE(std::string::npos,
            text.find("    IncludeAttributes: \n    FilterRegexAttributes: \n    FilterWildcardAttributes: \n\n\n"));
}

}  // namespace
