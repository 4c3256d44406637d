/*
 * Checks how the API server's settings are read from an ini file: defaults, accepted ranges, log
 * lines, warnings and the values shown to inspection. A test hands ini text to Read, which writes
 * it into the test's own directory and has itself() build the instance from it; the getters are
 * then compared with the expected values. Since itself() keeps its instance, the table-driven
 * tests delete it and set the slot to null before each case. The ini file stays on disk between
 * cases, so a case with empty text has to come first in its table.
 */
#include "ApiIniParameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "InspectionProbe.h"
#include "KxDiagManager.h"
#include "LogCapture.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

// The process's instance is swapped for a fresh one per test, created by
// itself() inside the test's own working directory.
class ApiIniParametersTest : public ::testing::Test {
 protected:
  // Empty text writes no file, so a file left by an earlier call would still be read. The file has
  // to be written before itself(), which reads it only while making the instance; with an instance
  // already in the slot the new text has no effect.
  ApiIniParameters& Read(const std::string& text) {
    if (!text.empty()) kxtest::WriteFile(m_cwd.path() + "/ApiParameters.ini", text);
    return ApiIniParameters::itself();
  }
  // Runs before the fixture's members are destroyed, so the last instance goes while the log
  // capture and the directory still exist. Deleting a null slot does nothing.
  void TearDown() override { delete ApiIniParameters::Slot(); }

  kxtest::TempCwd m_cwd;
  kxtest::ScopedSingleton<ApiIniParameters> m_slot{nullptr};
  kxtest::LogCapture m_log{"RuleDesk.iniParams"};
};

TEST_F(ApiIniParametersTest, MissingFileKeepsEveryDefaultAndCreatesNothing) {
  ApiIniParameters& p = Read("");
  EXPECT_EQ(p.GetRestServerPort(), 15873);
  EXPECT_TRUE(p.GetRestServerSecure());
  EXPECT_EQ(p.GetRestServerCertPath(), ".");
  EXPECT_EQ(p.GetRestServerCertRoot(), "RuleDeskSrv.crt");
  EXPECT_EQ(p.GetRestServerCertKey(), "RuleDeskSrv.key");
  EXPECT_EQ(p.GetApiLoadTimeout(), 30u);
  EXPECT_EQ(p.GetCatEngineIp(), "127.0.0.1");
  EXPECT_EQ(p.GetCatEnginePort(), "17868");
  EXPECT_EQ(p.GetCDatabasePath(), "/opt/Kestrion/bin/CDatabase");
  EXPECT_EQ(p.GetTransactionTimeoutMin(), 10u);
  EXPECT_FALSE(p.GetDebugDataOutput());
  EXPECT_EQ(p.GetKeepLastNCustomDbs(), 3u);
  EXPECT_EQ(p.GetMasterDbPath(), "/var/kestrion/catengine/kxmini.db");
  EXPECT_EQ(p.GetRestServerBindAddress(), "0.0.0.0");
  // 64u << 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(p.GetRestServerMaxBodyBytes(), 64u << 20);
  // A file that cannot be opened gives this one line in all, not an error line for each key.
  EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"Error reading ApiParameters.ini file!"});
  struct stat st;
  // A non-zero result from stat means that reading the settings left no file behind.
  EXPECT_NE(stat((m_cwd.path() + "/ApiParameters.ini").c_str(), &st), 0);
  EXPECT_EQ(&ApiIniParameters::itself(), &p);
}

// One ini line with the four integer settings expected after it. At least three of them stay at
// their defaults (15873, 30, 10, 3), which shows that a key changes no setting but its own.
struct BoundCase {
  const char* line;
  unsigned port, load, timeout, keep;
  const char* expectedLog;
};

// Values on and just outside the limits. The port is taken from 1024 to 65535; both timeouts
// refuse 0, take 86400 and refuse 86401; KeepLastNCustomDbs takes 0 and refuses 65536. For
// example, RestServerPort=1023 leaves 15873, while 1024 is used.
TEST_F(ApiIniParametersTest, IntegerBounds) {
  const BoundCase cases[] = {
      {"RestServerPort=1023", 15873, 30, 10, 3,
       "Error reading REST Server port address, using 15873"},
      {"RestServerPort=1024", 1024, 30, 10, 3, "Setting REST Server port to 1024"},
      {"RestServerPort=65535", 65535, 30, 10, 3, "Setting REST Server port to 65535"},
      {"RestServerPort=65536", 15873, 30, 10, 3, "Error reading REST Server port address"},
      {"TransactionTimeoutMin=0", 15873, 30, 10, 3, "Error reading transaction timeout, using 10 min"},
      {"TransactionTimeoutMin=86401", 15873, 30, 10, 3, "Error reading transaction timeout"},
      {"TransactionTimeoutMin=86400", 15873, 30, 86400, 3, "Setting transaction timeout to 86400 min"},
      {"ApiLoadTimeoutSec=0", 15873, 30, 10, 3,
       "Error reading transaction KxUrlQuery, using 30 seconds"},
      {"ApiLoadTimeoutSec=86401", 15873, 30, 10, 3, "Error reading transaction KxUrlQuery"},
      {"ApiLoadTimeoutSec=86400", 15873, 86400, 10, 3, "Setting KxUrlQuery timeout to 86400 seconds"},
      {"KeepLastNCustomDbs=0", 15873, 30, 10, 0, "Setting KeepLastNCustomDbs to 0"},
      {"KeepLastNCustomDbs=65536", 15873, 30, 10, 3, "Error reading KeepLastNCustomDbs, using 3"},
      {"KeepLastNCustomDbs=x", 15873, 30, 10, 3, "Error reading KeepLastNCustomDbs, using 3"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The slot must be null before Read, or itself() would hand back the deleted instance instead
    // of reading the new file. The instance of the last case is left to TearDown.
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    // Without this, a line logged for an earlier case could satisfy the log check below.
    m_log.Clear();
    ApiIniParameters& p = Read(std::string(c.line) + "\n");
    EXPECT_EQ(p.GetRestServerPort(), c.port);
    EXPECT_EQ(p.GetApiLoadTimeout(), c.load);
    EXPECT_EQ(p.GetTransactionTimeoutMin(), c.timeout);
    EXPECT_EQ(p.GetKeepLastNCustomDbs(), c.keep);
    // The expected text may be just the start of a line, as for port 65536, where the value used
    // is left out.
    EXPECT_TRUE(m_log.Contains(c.expectedLog));
  }
}

TEST_F(ApiIniParametersTest, PartialFileLogsEachKey) {
  // Keys are found under a section heading as well as without one, and the spaces around the
  // equals sign are not part of the value.
  ApiIniParameters& p = Read("[Api]\nCatEnginePort = abc\nRestServerSecure = false\n");
  // This port is kept as text, so a word is accepted where RestServerPort would fall back to its
  // default.
  EXPECT_EQ(p.GetCatEnginePort(), "abc");
  EXPECT_FALSE(p.GetRestServerSecure());
  int debug = 0, error = 0;
  for (const kstr::diag::LogRecord& r : m_log.Records()) {
    if (r.level == LV_DEBUG) ++debug;
    if (r.level == LV_ERROR) ++error;
  }
  // The file supplies two of the 24 keys, hence 2 debug lines and 24 - 2 = 22 error lines. Another
  // key that logs in the same way would raise the error count.
  EXPECT_EQ(debug, 2);
  EXPECT_EQ(error, 22);
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "Setting CatEnginePort to abc"));
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Error reading MasterDbPath, using /var/kestrion/catengine/kxmini.db"));
  // The log line prints the boolean default as 0, whereas the text given to the warning handler
  // spells it false.
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Error reading DebugDataOutput value, using 0"));
}

// The address has to be a numeric IPv4 one, so localhost and ::1 both fall back to 0.0.0.0. The
// body limit takes 1024 but refuses 1023 and 1073741825, which is 2^30 + 1, and then stays at 64
// MiB.
TEST_F(ApiIniParametersTest, BindAddressAndBodyLimit) {
  const struct {
    const char* lines;
    const char* address;
    unsigned limit;
  } cases[] = {
      {"RestServerBindAddress = 127.0.0.1\nRestServerMaxBodyBytes = 1024\n", "127.0.0.1", 1024},
      {"RestServerBindAddress = localhost\nRestServerMaxBodyBytes = 1023\n", "0.0.0.0", 64u << 20},
      {"RestServerBindAddress = ::1\nRestServerMaxBodyBytes = 1073741825\n", "0.0.0.0", 64u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    ApiIniParameters& p = Read(c.lines);
    EXPECT_EQ(p.GetRestServerBindAddress(), c.address);
    EXPECT_EQ(p.GetRestServerMaxBodyBytes(), c.limit);
  }
}

// The three rows are no file, all seven keys within bounds, and all seven out of bounds.
// RestServerAuthCacheEntries takes 0, as the second row shows, while the four keys set to 0 in the
// third row keep their defaults.
TEST_F(ApiIniParametersTest, ClientLimits) {
  const struct {
    const char* lines;
    std::uint32_t connections, perAddress, timeout, freeFailures, maxDelay, cacheSec, cacheEntries;
  } cases[] = {
      {"", 512, 32, 30, 5, 30, 300, 64},
      {"RestServerMaxConnections = 100\nRestServerMaxConnectionsPerAddress = 4\nRestServerConnectionTimeoutSec = 5\n"
       "RestServerAuthFailuresBeforeDelay = 2\nRestServerAuthMaxDelaySec = 60\n"
       "RestServerAuthCacheSec = 10\nRestServerAuthCacheEntries = 0\n",
       100, 4, 5, 2, 60, 10, 0},
      {"RestServerMaxConnections = 0\nRestServerMaxConnectionsPerAddress = 65536\nRestServerConnectionTimeoutSec = 0\n"
       "RestServerAuthFailuresBeforeDelay = 0\nRestServerAuthMaxDelaySec = 3601\n"
       "RestServerAuthCacheSec = 0\nRestServerAuthCacheEntries = 10001\n",
       512, 32, 30, 5, 30, 300, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    ApiIniParameters& p = Read(c.lines);
    EXPECT_EQ(p.GetRestServerMaxConnections(), c.connections);
    EXPECT_EQ(p.GetRestServerMaxConnectionsPerAddress(), c.perAddress);
    EXPECT_EQ(p.GetRestServerConnectionTimeoutSec(), c.timeout);
    EXPECT_EQ(p.GetRestServerAuthFailuresBeforeDelay(), c.freeFailures);
    EXPECT_EQ(p.GetRestServerAuthMaxDelaySec(), c.maxDelay);
    EXPECT_EQ(p.GetRestServerAuthCacheSec(), c.cacheSec);
    EXPECT_EQ(p.GetRestServerAuthCacheEntries(), c.cacheEntries);
  }
}

// Both ends of the range, 1 and 100000, are used as given; one step outside, 0 or 100001, gives
// the default 500.
TEST_F(ApiIniParametersTest, MaxWaitingCommits) {
  const struct {
    const char* lines;
    std::uint32_t most;
  } cases[] = {{"", 500}, {"MaxWaitingCommits = 1\n", 1}, {"MaxWaitingCommits = 100000\n", 100000},
               {"MaxWaitingCommits = 0\n", 500}, {"MaxWaitingCommits = 100001\n", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    EXPECT_EQ(Read(c.lines).GetMaxWaitingCommits(), c.most);
  }
}

// The range is 1 to 120 seconds. A value beyond it is not cut down to the nearest limit: 121
// becomes 30, not 120.
TEST_F(ApiIniParametersTest, BrokerRequestTimeoutSec) {
  const struct {
    const char* lines;
    uint32_t seconds;
  } cases[] = {{"", 30}, {"BrokerRequestTimeoutSec = 1\n", 1}, {"BrokerRequestTimeoutSec = 120\n", 120},
               {"BrokerRequestTimeoutSec = 0\n", 30}, {"BrokerRequestTimeoutSec = 121\n", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    EXPECT_EQ(Read(c.lines).GetBrokerRequestTimeoutSec(), c.seconds);
  }
}

// Global because RecordWarning receives nothing but the line and has no fixture to store it in;
// each case clears the list before reading.
std::vector<std::string> g_warnings;
void RecordWarning(const std::string& line) { g_warnings.push_back(line); }

// A number left empty is named with its file and key, as every other value
// that cannot be used is, and the default is kept.
TEST_F(ApiIniParametersTest, AnEmptyOrBadNumberIsNamedWithItsFileAndKey) {
  const struct {
    const char* line;
    const char* warning;  // after "<file>: "
  } cases[] = {
      {"BrokerRequestTimeoutSec=", "BrokerRequestTimeoutSec = \"\" is not a valid value; using the default 30"},
      {"BrokerRequestTimeoutSec = x", "BrokerRequestTimeoutSec = \"x\" is not a valid value; using the default 30"},
      {"MaxWaitingCommits =", "MaxWaitingCommits = \"\" is not a valid value; using the default 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    g_warnings.clear();
    // The handler is class-wide and the warnings arise while itself() reads, so it is set before
    // Read and taken out straight after, which keeps it away from later reads.
    KxIniFile::SetWarningHandler(&RecordWarning);
    ApiIniParameters& p = Read(std::string(c.line) + "\n");
    KxIniFile::SetWarningHandler(nullptr);
    EXPECT_EQ(p.GetBrokerRequestTimeoutSec(), 30u);
    // Only one of the two keys is in the file; the absent one has to be at its default as well.
    EXPECT_EQ(p.GetMaxWaitingCommits(), 500u);
    // Comparing the whole list demands exactly one warning, so keys absent from the file must add
    // none.
    EXPECT_EQ(g_warnings, std::vector<std::string>{m_cwd.path() + "/ApiParameters.ini: " + c.warning});
  }
}

// Every value that is not used as written is named with its file and key,
// and with the value used instead: a boolean that does not parse or is left
// empty names the default actually kept, a number cut short by a NUL is no
// number, and a key given twice names both lines and the first, which is the
// one read.
TEST_F(ApiIniParametersTest, AValueNotUsedAsWrittenIsNamedWithItsFileKeyAndTheValueUsed) {
  const struct {
    // A std::string rather than a pointer, so that a case can hold a NUL. The length 25 counts the
    // 17 letters of MaxWaitingCommits, 3 characters for the equals sign and its spaces, 2 digits,
    // the NUL, the x and the line end. Without the length the text would stop after 12, a valid
    // number.
    std::string lines;
    const char* warning;  // after "<file>: "
    // Tells whether the getter returns the value that the warning names; lambdas without captures
    // convert to this pointer type.
    bool (*used)(const ApiIniParameters& p);
  } cases[] = {
      {"RestServerSecure = maybe\n", "RestServerSecure = \"maybe\" is not a valid value; using the default true",
       [](const ApiIniParameters& p) { return p.GetRestServerSecure(); }},
      {"RestServerSecure =\n", "RestServerSecure = \"\" is not a valid value; using the default true",
       [](const ApiIniParameters& p) { return p.GetRestServerSecure(); }},
      {"DebugDataOutput=\n", "DebugDataOutput = \"\" is not a valid value; using the default false",
       [](const ApiIniParameters& p) { return !p.GetDebugDataOutput(); }},
      {std::string("MaxWaitingCommits = 12\0x\n", 25),
       "MaxWaitingCommits = \"12\\x00x\" is not a valid value; using the default 500",
       [](const ApiIniParameters& p) { return p.GetMaxWaitingCommits() == 500u; }},
      {"RestServerPort = 16000\n[Other]\nrestserverport = 17000\n",
       "RestServerPort is given 2 times (\"16000\", \"17000\"); the first, \"16000\", is used",
       [](const ApiIniParameters& p) { return p.GetRestServerPort() == 16000; }},
  };
  // In the last case the two port lines differ in letter case and section and still count as one
  // key, so 16000 is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    delete ApiIniParameters::Slot();
    ApiIniParameters::Slot() = nullptr;
    g_warnings.clear();
    KxIniFile::SetWarningHandler(&RecordWarning);
    ApiIniParameters& p = Read(c.lines);
    KxIniFile::SetWarningHandler(nullptr);
    EXPECT_TRUE(c.used(p));
    EXPECT_EQ(g_warnings, std::vector<std::string>{m_cwd.path() + "/ApiParameters.ini: " + c.warning});
  }
}

// Twelve of the 24 settings are reported; KeepLastNCustomDbs, set to 7 here, is not among them.
// DebugDataOutput=yes appears as True, so the parsed value is shown and not the text of the file.
TEST_F(ApiIniParametersTest, InspectionReportsTwelveKeysInOrder) {
  Read("DebugDataOutput=yes\nKeepLastNCustomDbs=7\n");
  const kstr::diag::KxInspector::Values values = kxtest::Inspect("RuleDesk.ApiIniParams");
  const kstr::diag::KxInspector::Values expected = {
      {"RestServerPort", "15873"},
      {"RestServerSecure", "True"},
      {"RestServerCertPath", "."},
      {"RestServerCertRoot", "RuleDeskSrv.crt"},
      {"RestServerCertKey", "RuleDeskSrv.key"},
      {"CatEngineIp", "127.0.0.1"},
      {"CatEnginePort", "17868"},
      {"CDatabasePath", "/opt/Kestrion/bin/CDatabase"},
      {"MasterDbPath", "/var/kestrion/catengine/kxmini.db"},
      {"TransactionTimeoutMin", "10"},
      {"ApiLoadTimeoutSec", "30"},
      {"DebugDataOutput", "True"},
  };
  EXPECT_EQ(values, expected);
}

// Built without the fixture, so the inner braces decide when the instance ends. The second check
// holds only while no other instance answers under that name, which is why the fixture's TearDown
// matters here too.
TEST(ApiIniParametersLifetime, DestructorWithdrawsInspection) {
  { ApiIniParameters p; EXPECT_FALSE(kxtest::Inspect("RuleDesk.ApiIniParams").empty()); }
  EXPECT_TRUE(kxtest::Inspect("RuleDesk.ApiIniParams").empty());
}

}  // namespace
