/*
 * Runs the settings reader against small ini files in a temporary directory and checks the values,
 * the events, the warnings and the text written back. A test normally writes the file, which also
 * resets the settings, then builds a parameters object, calls readIniFile and asks the static
 * getters. Because the settings are static, they outlive each object, so the reset must come
 * before each reading or one case would show through in the next. Warnings travel a separate path,
 * through a handler that is installed for the reading and removed after it. The language test
 * needs no second reading: changes in the shared system-wide cache reach the settings through
 * callbacks.
 */
#include "KxQRMSvrIniParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "EventLogCapture.h"
#include "KxApplication.h"
#include "KxException.h"
#include "KxSystemwideParamsCache.h"
#include "LogCapture.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "Utilities.h"

namespace {

typedef KxQRMSvrIniParameters P;

// Splits at CR LF only, so a lone LF stays inside its line. A final CR LF adds no empty last line:
// "a\r\n\r\n" gives "a" and "", and empty text gives no lines at all. The line counts in the
// listing test depend on this.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A working directory holding "qrmserver.ini", the install path set to it,
// every setting at its default, and the application's events captured.
class IniParametersTest : public ::testing::Test {
 protected:
  // The cache gets both languages before a test builds a parameters object, so a reading starts
  // from values that raise no language event.
  IniParametersTest() : m_cache(), m_useCache(&m_cache) {
    m_cache.SetI18nLocale(L"en");
    m_cache.SetKestrionLanguage(L"en");
    SetInstallPath(m_cwd.path());
  }
  // The settings are static and would otherwise carry this test's values into whichever test runs
  // next in the process.
  ~IniParametersTest() override { P::restoreDefaults(); }

  // Replaces the file and resets the settings, but reads nothing: the new text takes effect at the
  // next readIniFile. Clearing the events last leaves only those of that reading to be checked.
  void Write(const std::string& ini) {
    kxtest::WriteFile("qrmserver.ini", ini);
    P::restoreDefaults();
    m_events.Clear();
  }
  std::string FileText() {
    std::ifstream in("qrmserver.ini");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // the constructor body takes its path, and m_cache must precede m_useCache, which is given its
  // address and so has to go before it.
  kxtest::TempCwd m_cwd;
  KxSystemwideParamsCache m_cache;
  kxtest::ScopedSingleton<KxSystemwideParamsCache> m_useCache;
  kxtest::EventLogCapture m_events;
};

// Each row is one whole ini file with the check to run after it is read. The rows cover precedence
// between sections and names, unit conversion, range limits and port conflicts.
TEST_F(IniParametersTest, EdgeCasesOfTheKeys) {
  struct Case {
    const char* ini;
    std::function<void()> check;
    const char* exception = nullptr;  // the reading ends with this KxException
  };
  // Returns a copy, since a lambda with a deduced return type drops the getter's reference.
  auto posts = [] { return P::getBlockMessageBoardPosts(); };
  // Limits act differently by key. ServerManagerTimerInterval=3 is raised to 5, 0 is kept as 0,
  // and 14401 is refused in favour of the default 30. PolicyCacheTimeout is written in minutes and
  // stored in seconds, so 30 becomes 1800, while -5 leaves the default 10800. In a list of posts,
  // zeros and a trailing comma are dropped, so "5,0,7," gives 5 and 7.
  const Case cases[] = {
      {"[Tarnwell]\nPort=15000\nDNSCacheSize=1\n[KestrionServer]\nKestrionServerPort=16000\nDNSCacheSize=2\n",
       [] {
         // Both sections hold a port under different names; the newer section with the newer name
         // wins over 15000.
         EXPECT_EQ(P::getTarnwellPort(), 16000);
         EXPECT_EQ(P::getDNSCacheSize(), 2);
       }},
      {"[KestrionServer]\nPort=16001\nKestrionServerPort=16002\n", [] { EXPECT_EQ(P::getTarnwellPort(), 16002); }},
      {"[KestrionServer]\nPolicyCacheTimeout=30\n", [] { EXPECT_EQ(P::getPolicyCacheTimeout(), 1800); }},
      {"[KestrionServer]\nPolicyCacheTimeout=-5\n", [] { EXPECT_EQ(P::getPolicyCacheTimeout(), 10800); }},
      {"[KestrionServer]\nServerManagerTimerInterval=3\n", [] { EXPECT_EQ(P::getServerManagerTimerInterval(), 5); }},
      {"[FilteringManager]\nServerManagerTimerInterval=0\n", [] { EXPECT_EQ(P::getServerManagerTimerInterval(), 0); }},
      {"[KestrionServer]\nServerManagerTimerInterval=14401\n",
       [] { EXPECT_EQ(P::getServerManagerTimerInterval(), 30); }},
      {"[KestrionServer]\nMaxDALTConnections=10\nMinDALTConnections=20\nMaxHTTPConnections=10\nMinHTTPConnections=20\n",
       [] {
         // The maximum 10 is below the minimum 20, so it is raised to the minimum.
         EXPECT_EQ(P::getMaxConnections(), 20);
         EXPECT_EQ(P::getMinConnections(), 20);
         EXPECT_EQ(P::getMaxHTTPConnections(), 10);  // no such rule for HTTP
         EXPECT_EQ(P::getMinHTTPConnections(), 20);
       }},
      {"[KestrionServer]\nDBLoadMaxMemUsage=64\nDBMemoryManagerBlockSize=31\nDBIpIndexMaxMemUsage=4096\n",
       [] {
         // Megabytes in the file, bytes in the setting: 64 * 1048576 = 67108864.
         EXPECT_EQ(P::getDBLoadMaxMemUsage(), 67108864);
         EXPECT_EQ(P::getDBMemoryManagerBlockSize(), 512);
         // 4096 * 1048576 is 2^32, which does not fit an int.
         EXPECT_EQ(P::getDBIpIndexMaxMemUsage(), 50 * 1048576);  // would overflow: kept
       }},
      {"[KestrionServer]\nCatEngineMaxConnections=200\n", [] { EXPECT_EQ(P::getCatEngineMaxConnections(), 100); }},
      {"[KestrionServer]\nCatEngineMaxConnections=150\n", [] { EXPECT_EQ(P::getCatEngineMaxConnections(), 150); }},
      {"[KestrionServer]\nBlockMessageBoardPosts=ON\n",
       [&] { EXPECT_EQ(posts(), P::BlockPost_t{112}); }},
      {"[KestrionServer]\nBlockMessageBoardPosts=5,0,7,\n", [&] { EXPECT_EQ(posts(), (P::BlockPost_t{5, 7})); }},
      {"[Tarnwell]\nBlockMessageBoardPosts=on\n", [&] { EXPECT_TRUE(posts().empty()); }},
      {"[KestrionServer]\nDNSLookup=Auto\n", [] { EXPECT_EQ(P::getDNSLookup(), 2); }},
      {"[KestrionServer]\nEnableDnsLookup=on\nDNSLookup=off\n", [] { EXPECT_EQ(P::getDNSLookup(), 0); }},
      {"[KestrionServer]\nSrcSvrOverrideIP=::1\n",
       [] {
         // An IPv6 address has no IPv4 number, so the number stays 0 while the text is still kept
         // for the text getter.
         EXPECT_EQ(P::getSrcSvrOverrideIP(), 0u);
         std::string text;
         P::getSrcSvrOverride(text);
         EXPECT_EQ(text, "::1");
       }},
      {"[KestrionServer]\nSrcSvrOverrideIP=10.1.2.3\n", [] { EXPECT_EQ(P::getSrcSvrOverrideIP(), 0x0A010203u); }},
      {"[Tarnwell]\nDownloadResumeAttempts=5\n", [] { EXPECT_EQ(P::getDownloadResumeAttempts(), 1); }},
      {"[KestrionServer]\nDownloadResumeAttempts=4\n[FilteringManager]\nDownloadResumeAttempts=6\n",
       [] { EXPECT_EQ(P::getDownloadResumeAttempts(), 6); }},
      {"[KestrionServer]\nSecurityCategoryOverride=on\n[FilteringManager]\nSecurityCategoryOverride=OFF\n",
       [] { EXPECT_FALSE(P::getSecurityCategoryOverride()); }},
      {"[LogDNS]\nWarningLevelPercent=\nMinTimeBlocked=\n",
       [] {
         EXPECT_EQ(P::getWarningLevelPercent(), 0);  // value-less counts as 0
         EXPECT_EQ(P::getMinTimeBlocked(), 10);      // 0 is outside its range
       }},
      {"[KestrionServer]\nStateServerLocation=\nUserDefinedBlockPage=\nDomainDiscovery=Trusted\n",
       [] {
         // The getter appends, so the text already there shows that an empty value adds nothing
         // and does not clear the string.
         std::string location = "x:";
         P::getStateServerLocation(location);
         EXPECT_EQ(location, "x:");  // present but empty: the empty text, appended
         EXPECT_TRUE(P::getUsingUserDefinedBlockPage());
         std::string discovery;
         P::getDomainDiscovery(discovery);
         EXPECT_EQ(discovery, "subnet");
       }},
      {"[SafeSearchCustomValues]\n3=abc\n12=def\nYouTubeEDUFilter=xyz\n",
       [] {
         std::string v;
         EXPECT_TRUE(P::getSafeSearchCustomValue(3, v));
         EXPECT_EQ(v, "abc");
         EXPECT_FALSE(P::getSafeSearchCustomValue(5, v));
         // The named key YouTubeEDUFilter is stored under number 14, beside the entries whose keys
         // are numbers.
         EXPECT_TRUE(P::getSafeSearchCustomValue(14, v));
         EXPECT_EQ(v, "xyz");
         EXPECT_FALSE(P::getSafeSearchCustomValue(0, v));  // the named key is no engine 0
       }},
      // A key is the whole number of an engine: none of these is one.
      {"[SafeSearchCustomValues]\n14x=a\n-1=b\n4294967310=c\n1 2=d\n4294967295=e\n",
       [] {
         std::string v;
         // 4294967310 is 2^32 + 14, so cutting it to 32 bits would turn it into 14; "14x" would
         // also become 14 if parsing stopped at the first bad character.
         EXPECT_FALSE(P::getSafeSearchCustomValue(14, v));
         EXPECT_FALSE(P::getSafeSearchCustomValue(1, v));
         // The largest unsigned 32-bit number is a valid key. Its value must be "e", not the "b"
         // of key -1, which would wrap round to the same number.
         EXPECT_TRUE(P::getSafeSearchCustomValue(4294967295u, v));
         EXPECT_EQ(v, "e");
       }},
      {"[KestrionServer]\nCASBServerMaxRetryTimes=0\nRuleDeskPort=80\nCASBServerPort=80\n",
       [] {
         // The same kind of value can pass for one key and fail for another: 0 retries falls back
         // to 5, and port 80 is refused for RuleDeskPort but accepted for CASBServerPort.
         EXPECT_EQ(P::getCASBServerMaxRetryTimes(), 5);
         EXPECT_EQ(P::getRuleDeskPort(), 17868);
         EXPECT_EQ(P::getCASBServerPort(), 80);
       }},
      {"[KestrionServer]\nSecureHTTPServerPort=15871\n",
       [&] {
         // Port 15871 is already taken when this key is checked, so the setting moves to its
         // default 15872 and the event names both ports.
         EXPECT_EQ(P::getSecureHTTPServerPort(), 15872);
         EXPECT_EQ(m_events.ArgsOf(0x21500004), "Secure Block Service: | 15871 | 15872");
       }},
      {"[KestrionServer]\nBlockPageServerPort=15872\n",
       [&] {
         // Here the block page takes 15872, which is also the secure port's default. That leaves
         // no port to fall back to, so the reading throws; the block page's port has already been
         // stored by then.
         EXPECT_EQ(P::getHTTPServerPort(), 15872);
         EXPECT_TRUE(m_events.HasEvent(0x41500003, 0x1508000));
         EXPECT_EQ(m_events.ArgsOf(0x41500003), "Secure Block Service: | 15872");
       },
       "Port conflict"},
      {"[KestrionServer]\nPort=80\n[Diagnostics]\nPort=0\n",
       [&] {
         // Port 80 is refused for the filtering port, which keeps 15868, but 0 is allowed for the
         // diagnostics port.
         EXPECT_TRUE(m_events.HasEvent(0x31500002, 0x1508000));
         EXPECT_EQ(P::getTarnwellPort(), 15868);
         EXPECT_EQ(P::getDiagServerPort(), 0);
       }},
  };
  // A new object for each case starts with an empty list of ports in use; reusing one could make a
  // later case report conflicts with earlier ports.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Write(c.ini);
    P params("qrmserver.ini");
    if (c.exception) {
      try {
        params.readIniFile();
        ADD_FAILURE() << "no exception";
      } catch (const KxException& e) {
        EXPECT_STREQ(e.what(), c.exception);
      }
    } else {
      EXPECT_TRUE(params.readIniFile());
    }
    // Runs for the throwing cases too, so they can check the events and settings left behind by a
    // reading that was cut short.
    c.check();
  }
}

std::vector<std::string> g_qrmIniWarnings;
// A plain function cannot capture a test's locals, so the lines go to a vector outside the tests,
// which each test using it must clear first.
void RecordQrmIniWarning(const std::string& line) { g_qrmIniWarnings.push_back(line); }

// A value that does not parse keeps the default and says so: file, key, value, default. A number is the
// whole value: trailing junk or a NUL byte makes none, and one too large for its unit is no value either.
TEST_F(IniParametersTest, ValuesThatDoNotParseAreReported) {
  g_qrmIniWarnings.clear();
  KxIniFile::SetWarningHandler(&RecordQrmIniWarning);
  // The NUL needs the explicit length 4, which takes "12", the NUL and "3" and leaves out the
  // newline that the next literal supplies. The literal is split after \0 because "\03" would be
  // read as one octal escape.
  Write(std::string("[KestrionServer]\nKestrionServerPort=abc\nPolicyCacheTimeout=-5\nBlockMsgServerPort=15999\n"
                    "SecureHTTPServerPort=15990x\nDNSCacheTimeout=9223372036854775807\nDALTLatencyLogThreshold=abc\n"
                    "MaxDALTConnections=12 34\nBlockHTTPSasCONNECT=1x\nBlockMessageBoardPosts=112, 5x,70000,7\n"
                    "DNSCacheSize=") +
        std::string("12\0" "3\n", 4) + "\n[SafeSearchCustomValues]\n14x=a\n-1=b\n3=c\n");
  P params("qrmserver.ini");
  EXPECT_TRUE(params.readIniFile());
  // The handler is removed before the checks so that it does not stay installed for later tests.
  KxIniFile::SetWarningHandler(nullptr);
  EXPECT_EQ(P::getTarnwellPort(), 15868);
  EXPECT_EQ(P::getPolicyCacheTimeout(), 10800);
  EXPECT_EQ(P::getSecureHTTPServerPort(), 15872);
  // The text is a valid 64-bit number, but turning minutes into seconds would overflow, so the
  // default of 15 minutes, 900 seconds, stays.
  EXPECT_EQ(P::getDNSCacheTimeout(), 900);
  EXPECT_EQ(P::getDALTLatencyLogThreshold(), 3000);
  EXPECT_EQ(P::getMaxConnections(), 500);
  EXPECT_FALSE(P::getBlockHTTPSasCONNECT());
  // A bad item costs only itself, not the list: "5x" is no number and 70000 exceeds the 65535 an
  // unsigned short can hold.
  EXPECT_EQ(P::getBlockMessageBoardPosts(), (P::BlockPost_t{112, 7}));
  EXPECT_EQ(P::getDNSCacheSize(), 25000);
  const std::string kServer = "qrmserver.ini: [KestrionServer] ";
  // Warnings give the default in the file's unit, not the stored one: PolicyCacheTimeout shows 180
  // minutes where the getter returns 10800 seconds. The NUL byte appears as \x00.
  const std::string expected[] = {
      kServer + "KestrionServerPort = \"abc\" is not a valid value; using the default 15868",
      kServer + "PolicyCacheTimeout = \"-5\" is not a valid value; using the default 180",
      kServer + "SecureHTTPServerPort = \"15990x\" is not a valid value; using the default 15872",
      kServer + "DNSCacheTimeout = \"9223372036854775807\" is not a valid value; using the default 15",
      kServer + "DALTLatencyLogThreshold = \"abc\" is not a valid value; using the default 3000",
      kServer + "MaxDALTConnections = \"12 34\" is not a valid value; using the default 500",
      kServer + "BlockHTTPSasCONNECT = \"1x\" is not a valid value; using the default 0",
      kServer + "BlockMessageBoardPosts = \"112, 5x,70000,7\": \"5x,70000\" is not valid and is left out; using 112,7",
      kServer + "DNSCacheSize = \"12\\x003\" is not a valid value; using the default 25000",
      "qrmserver.ini: [SafeSearchCustomValues] 14x = \"a\": the key is not valid and the entry is left out",
      "qrmserver.ini: [SafeSearchCustomValues] -1 = \"b\": the key is not valid and the entry is left out"};
  // Looks for whole lines in any order, so rewording a warning breaks this test but reordering the
  // keys does not.
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(g_qrmIniWarnings.begin(), g_qrmIniWarnings.end(), line), g_qrmIniWarnings.end())
        << line << "\n" << ::testing::PrintToString(g_qrmIniWarnings);
  }
  // The accepted entries, port 15999 and search key 3, must leave no warning.
  for (const std::string& line : g_qrmIniWarnings) {
    EXPECT_EQ(std::string::npos, line.find("BlockMsgServerPort"));
    EXPECT_EQ(std::string::npos, line.find("] 3 ="));
  }
}

// CatEngineMaxConnections sizes the engine's health records: a value out of
// 1 to 5000 is reported and the default kept, under the old key name too.
TEST_F(IniParametersTest, CatEngineMaxConnectionsIsBounded) {
  const struct {
    const char* ini;
    int connections;
    const char* warned;  // the value named, or null
  } cases[] = {
      {"CatEngineMaxConnections=1\n", 1, nullptr},
      {"CatEngineMaxConnections=5000\n", 5000, nullptr},
      {"CatEngineMaxConections=4000\n", 4000, nullptr},
      {"CatEngineMaxConnections=5001\n", 100, "5001"},
      {"CatEngineMaxConnections=0\n", 100, "0"},
      {"CatEngineMaxConnections=-1\n", 100, "-1"},
      {"CatEngineMaxConnections=1073741824\n", 100, "1073741824"},
      {"CatEngineMaxConnections=2147483647\n", 100, "2147483647"},
      {"CatEngineMaxConections=1000000\n", 100, "1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    g_qrmIniWarnings.clear();
    KxIniFile::SetWarningHandler(&RecordQrmIniWarning);
    Write(std::string("[KestrionServer]\n") + c.ini);
    P params("qrmserver.ini");
    EXPECT_TRUE(params.readIniFile());
    KxIniFile::SetWarningHandler(nullptr);
    EXPECT_EQ(P::getCatEngineMaxConnections(), c.connections);
    // The shortened key name matches both spellings. The null test must come first, since building
    // a std::string from a null pointer is undefined. Counting, not just finding, also catches a
    // value that is reported twice.
    const auto named = std::count_if(g_qrmIniWarnings.begin(), g_qrmIniWarnings.end(), [&](const std::string& line) {
      return c.warned && line.find("CatEngineMaxCon") != std::string::npos &&
             line.find(" = \"" + std::string(c.warned) + "\" is not a valid value; using the default 100") !=
                 std::string::npos;
    });
    EXPECT_EQ(named, c.warned ? 1 : 0) << ::testing::PrintToString(g_qrmIniWarnings);
  }
}

// Writes no file, so the open fails. The full listing taken before and after shows that the failed
// reading changed no printed setting.
TEST_F(IniParametersTest, MissingFileKeepsEveryDefault) {
  kxtest::LogCapture cap("FilteringService.IniParameters", kstr::diag::LV_DEBUG);
  P params("qrmserver.ini");
  std::ostringstream before;
  params.PrintSelf(before, KxPrintSelf::eDetails);
  EXPECT_FALSE(params.readIniFile());
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "Error reading qrmserver.ini parameters"));
  std::ostringstream after;
  params.PrintSelf(after, KxPrintSelf::eDetails);
  auto b = SplitLines(before.str()), a = SplitLines(after.str());
  // Guards the erase calls below, which need at least three lines, and makes sure that two nearly
  // empty listings cannot pass as equal.
  ASSERT_GT(b.size(), 100u);
  b.erase(b.begin() + 2);  // the time line
  a.erase(a.begin() + 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(P::getTarnwellPort(), 15868);
  EXPECT_EQ(P::getUserPathCacheSize(), 10000);
  std::string server;
  P::getBlockPageServerName(server);
  EXPECT_EQ(server, "127.0.0.1");  // this host's address (the in-process framework's)
  std::ifstream none("qrmserver.ini");
  EXPECT_FALSE(none.good());  // not created
}

TEST_F(IniParametersTest, MissingKeysAreWrittenBackAndTheOldNameRenamed) {
  Write("[KestrionServer]\nCatEngineMaxConections=50\nDNSCacheSize=7\n");
  P params("qrmserver.ini");
  EXPECT_EQ(params.getFullIniFilePath(), m_cwd.path() + "/qrmserver.ini");
  ASSERT_TRUE(params.readIniFile());
  // The reading accepts the old spelling by itself; the rename below is a separate step that
  // carries the value 50 to the new key.
  EXPECT_EQ(P::getCatEngineMaxConnections(), 50);
  EXPECT_EQ(P::getUserPathCacheSize(), 10000);
  EXPECT_TRUE(P::getUseLoginID());
  EXPECT_TRUE(params.cleanIniFile());
  std::string v;
  EXPECT_FALSE(KxIniFile::GetIniFileStringValue("qrmserver.ini", "KestrionServer", "CatEngineMaxConections", v));
  ASSERT_TRUE(KxIniFile::GetIniFileStringValue("qrmserver.ini", "KestrionServer", "CatEngineMaxConnections", v));
  EXPECT_EQ(v, "50");
  // A separate object opens the file again, so these checks see what was written to disk. The keys
  // were absent from the ini text above, so they were added by the reading with their defaults.
  KxIniFile file;
  ASSERT_TRUE(file.Open("qrmserver.ini", false));
  std::string size, timeout, login;
  EXPECT_TRUE(file.GetString("UserPathCacheSize", size));
  EXPECT_TRUE(file.GetString("UserPathCacheTimeout", timeout));
  EXPECT_TRUE(file.GetString("UseLoginID", login));
  EXPECT_EQ(size, "10000");
  EXPECT_EQ(timeout, "3600");
  EXPECT_EQ(login, "True");
  EXPECT_FALSE(params.cleanIniFile());  // nothing left to rename
}

TEST_F(IniParametersTest, ListingAtEachLevel) {
  Write("[KestrionServer]\nDBLoadMaxMemUsage=64\nDNSLookup=on\nPIXCache=on\nReverseDNS=true\n");
  P params("qrmserver.ini");
  ASSERT_TRUE(params.readIniFile());
  // These two levels print only the heading: six lines, the last two empty.
  for (auto level : {KxPrintSelf::eNone, KxPrintSelf::eAll}) {
    std::ostringstream out;
    params.PrintSelf(out, level);
    auto lines = SplitLines(out.str());
    ASSERT_EQ(lines.size(), 6u) << out.str();
    EXPECT_EQ(lines[0], std::string(70, '-'));
    EXPECT_EQ(lines[1], "IniParameters - PrintSelf - Level: " + std::to_string(level));
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "");
  }
  std::ostringstream out;
  params.PrintSelf(out, KxPrintSelf::eGeneral);
  const std::string text = out.str();
  // The listing turns stored values back into readable ones: 67108864 bytes prints as 64 MB and
  // the DNSLookup number as its word. Switches differ, with PIXCache shown as "on" but ReverseDNS
  // as 1.
  for (const char* line : {"Initialization file: qrmserver.ini\r\n", "  KestrionServer\r\n",
                           "    DBLoadMaxMemUsage: 64 MB\r\n", "    DNSLookup: on\r\n", "    PIXCache: on\r\n",
                           "    ReverseDNS: 1\r\n", "    DBMemoryManagerBlockSize: 512 bytes\r\n",
                           "    StateServerTimeout: 200 ms\r\n", "    PolicyCacheTimeout: 10800\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(IniParametersTest, LanguagesFollowTheSystemwideParameters) {
  // An empty file still opens, so readIniFile succeeds; a missing one would make it return false.
  Write("");
  {
    P params("qrmserver.ini");
    ASSERT_TRUE(params.readIniFile());
    EXPECT_FALSE(m_events.HasEvent(0x41500001));
    // The setting must change without another readIniFile, which shows that the callback has run
    // by the time the setter returns.
    m_cache.SetKestrionLanguage(L"de");
    EXPECT_NE(P::getKestrionLanguage(), 0);
    m_cache.SetI18nLocale(L"xx_YY");
    // An unknown locale does not keep the previous language: it sets 0, English, and raises the
    // event.
    EXPECT_EQ(P::getLanguage(), 0);
    EXPECT_EQ(m_events.ArgsOf(0x41500001),
              "KxQRMSvrIniParameters::initLanguage - Unknown Locale Value, default to English");
    P second("qrmserver.ini");  // each object registers its own callback
    EXPECT_EQ(m_cache.GetCallbacks().size(), 2u);
  }
  // The cache outlives both objects, so a callback left registered would reach a destroyed object
  // at the next language change, which the line below triggers.
  EXPECT_TRUE(m_cache.GetCallbacks().empty());  // withdrawn with the objects
  m_cache.SetI18nLocale(L"en");                 // nobody is called any more
}

}  // namespace
