/*
 * Checks KxIniParameters against real ini files written into a temporary working directory, so the
 * relative name "kestrion.ini" resolves there. The tests cover a missing file, a full one, one
 * with unusable numbers and the forms of the policy server's location. Output variables start with
 * marker values such as "unchanged", 7 or 9, so that a getter which writes on failure is caught.
 * Warnings are collected through a handler that appends to a global list.
 */
#include "KxIniParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KxIniFile.h"
#include "TempCwd.h"

namespace {

// Relies on the temporary directory holding no kestrion.ini: getters with a default must return
// it, the others must report a miss and leave their output alone.
TEST(KxIniParameters, DefaultsWhenFileIsMissing) {
  kxtest::TempCwd cwd;
  KxIniParameters ini("kestrion.ini");
  unsigned minutes = 0, seconds = 0;
  EXPECT_EQ(0u, ini.GetPolicyServerWaitTime(minutes));
  EXPECT_EQ(5u, minutes);
  EXPECT_EQ(0u, ini.GetStatusReportFrequency(seconds));
  EXPECT_EQ(60u, seconds);
  KxIniCommValues comm;
  // A value that is neither 0 nor the default shows that the call overwrites the field: 1 must
  // become 120.
  comm.MethodTimeout = 1;
  EXPECT_EQ(0u, ini.GetCommParameters(comm));
  EXPECT_EQ(0, comm.Port);
  EXPECT_EQ(120u, comm.MethodTimeout);
  EXPECT_EQ(3u, comm.RetryTimes);
  EXPECT_EQ(10u, comm.RetrySleepTime);

  KxString location("unchanged");
  EXPECT_EQ(KxIniParameters::KX_INI_VALUE_MISSING, ini.GetPolicyServerNameAndPort(location));
  EXPECT_EQ("unchanged", location);
  std::string uid = "unchanged";
  EXPECT_NE(0u, ini.GetQRMServerUID(uid));
  EXPECT_EQ("unchanged", uid);
  std::string trust = "unchanged";
  EXPECT_EQ(KxIniParameters::KX_INI_VALUE_MISSING, ini.GetBrokerTrustFile(trust));
  EXPECT_EQ("unchanged", trust);
  // One marker serves both port getters; 7 must survive the two misses.
  unsigned short port = 7;
  EXPECT_NE(0u, ini.GetPolicyServerPort(port));
  EXPECT_NE(0u, ini.GetCommunicationPort("Rule Desk", port));
  EXPECT_EQ(7, port);
  EXPECT_EQ("127.0.0.1", ini.GetCommListenAddress());
  EXPECT_EQ("kestrion.key", ini.GetCommKeyFile());
}

TEST(KxIniParameters, FrameworkListenAddressAndKeyFile) {
  kxtest::TempCwd cwd;
  kxtest::WriteIni("kestrion.ini", {{"CommFramework", {{"ListenAddress", "127.0.0.2"}, {"KeyFile", "/etc/k.key"}}}});
  KxIniParameters ini;
  EXPECT_EQ("127.0.0.2", ini.GetCommListenAddress());
  EXPECT_EQ("/etc/k.key", ini.GetCommKeyFile());
  // The same `ini` object is used after the rewrite, so this also shows that values are not kept
  // between calls.
  kxtest::WriteIni("kestrion.ini", {{"CommFramework", {{"ListenAddress", ""}, {"KeyFile", ""}}}});
  EXPECT_EQ("127.0.0.1", ini.GetCommListenAddress());  // empty counts as absent
  EXPECT_EQ("kestrion.key", ini.GetCommKeyFile());
}

// Gives each setting a value that differs from its default, so a getter that ignored the file
// would fail here.
TEST(KxIniParameters, ReadsEveryKeyOfTheLayout) {
  kxtest::TempCwd cwd;
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"Name", "ps.example.test"},
                                                      {"Port", "55806"},
                                                      {"WaitTimeMinutes", "2"},
                                                      {"LocalServerIP", "10.0.0.5"},
                                                      {"BrokerTrustFile", "/etc/kestrion/broker.pem"}}},
                                    {"CommFramework", {{"Port", "55880"},
                                                       {"MethodTimeout", "30"},
                                                       {"RetryTimes", "1"},
                                                       {"RetrySleepTime", "0"}}},
                                    {"commports", {{"Rule Desk", "15874"}}},
                                    {"UID", {{"QRMServer", "abc-123"}}},
                                    {"Status", {{"ReportFrequency", "15"}}}});
  KxIniParameters ini;  // "kestrion.ini" by default
  KxString location;
  EXPECT_EQ(0u, ini.GetPolicyServerNameAndPort(location));
  EXPECT_EQ("ps.example.test:55806", location);
  unsigned short port = 0;
  EXPECT_EQ(0u, ini.GetPolicyServerPort(port));
  EXPECT_EQ(55806, port);
  unsigned minutes = 0, seconds = 0;
  ini.GetPolicyServerWaitTime(minutes);
  EXPECT_EQ(2u, minutes);
  ini.GetStatusReportFrequency(seconds);
  EXPECT_EQ(15u, seconds);
  KxIniCommValues comm;
  ini.GetCommParameters(comm);
  EXPECT_EQ(55880, comm.Port);
  EXPECT_EQ(30u, comm.MethodTimeout);
  EXPECT_EQ(1u, comm.RetryTimes);
  // Zero is a usable number here, unlike for a port: "0" replaces the default of 10.
  EXPECT_EQ(0u, comm.RetrySleepTime);
  // The file spells the section "commports" and the key "Rule Desk", so both the section and the
  // key are matched without regard to case.
  EXPECT_EQ(0u, ini.GetCommunicationPort("rule desk", port));  // names compare without case
  EXPECT_EQ(15874, port);
  EXPECT_NE(0u, ini.GetCommunicationPort("KxDAService", port));
  EXPECT_NE(0u, ini.GetCommunicationPort("", port));
  // Still the port of the last hit, as neither the unknown nor the empty service name wrote to it.
  EXPECT_EQ(15874, port);
  std::string uid;
  EXPECT_EQ(0u, ini.GetQRMServerUID(uid));
  EXPECT_EQ("abc-123", uid);
  std::string trust;
  EXPECT_EQ(0u, ini.GetBrokerTrustFile(trust));
  EXPECT_EQ("/etc/kestrion/broker.pem", trust);
}

// Global because RecordWarning is handed over as a plain function and has no other place to keep
// the lines.
std::vector<std::string> g_warnings;
void RecordWarning(const std::string& line) { g_warnings.push_back(line); }

bool Warned(const std::string& line) {
  return std::find(g_warnings.begin(), g_warnings.end(), line) != g_warnings.end();
}

// Feeds in values that are present but unusable and checks three things: the result falls back or
// fails, outputs keep their markers, and the warning names the default.
TEST(KxIniParameters, UnusableNumbersCountAsAbsent) {
  kxtest::TempCwd cwd;
  // The list outlives a test run, so lines from an earlier run could satisfy the checks below.
  g_warnings.clear();
  KxIniFile::SetWarningHandler(&RecordWarning);
  // Each value fails in its own way: 70000 is above 65535, "-1" stops at the sign, "0" parses but
  // is no port, "12x" stops at the x, and 99999999999 has eleven digits. The empty RetryTimes
  // counts as absent instead.
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"Name", "ps"}, {"Port", "70000"}, {"WaitTimeMinutes", "-1"}}},
                                    {"CommFramework", {{"Port", "0"}, {"MethodTimeout", "12x"}, {"RetryTimes", ""}}},
                                    {"CommPorts", {{"Svc", "port"}}},
                                    {"Status", {{"ReportFrequency", "99999999999"}}}});
  KxIniParameters ini("kestrion.ini");
  KxString location("unchanged");
  EXPECT_EQ(KxIniParameters::KX_INI_VALUE_INVALID, ini.GetPolicyServerNameAndPort(location));
  EXPECT_EQ("unchanged", location);
  // The 9 is more than a marker: GetPolicyServerPort names the incoming value as the default,
  // which is why the expected warning ends in "default 9".
  unsigned short port = 9;
  EXPECT_EQ(KxIniParameters::KX_INI_VALUE_INVALID, ini.GetPolicyServerPort(port));
  EXPECT_EQ(KxIniParameters::KX_INI_VALUE_INVALID, ini.GetCommunicationPort("Svc", port));
  EXPECT_EQ(9, port);
  unsigned minutes = 0, seconds = 0;
  ini.GetPolicyServerWaitTime(minutes);
  EXPECT_EQ(5u, minutes);
  ini.GetStatusReportFrequency(seconds);
  EXPECT_EQ(60u, seconds);
  KxIniCommValues comm;
  ini.GetCommParameters(comm);
  EXPECT_EQ(0, comm.Port);
  EXPECT_EQ(120u, comm.MethodTimeout);
  EXPECT_EQ(3u, comm.RetryTimes);
  // Taken out before the checks, so that later tests don't go on writing to this list.
  KxIniFile::SetWarningHandler(nullptr);
  // Each value that does not parse is named with its file, key and the default used; an empty one is absent.
  for (const char* line : {
           "kestrion.ini: [PolicyServer] WaitTimeMinutes = \"-1\" is not a valid value; using the default 5",
           "kestrion.ini: [CommFramework] MethodTimeout = \"12x\" is not a valid value; using the default 120",
           "kestrion.ini: [Status] ReportFrequency = \"99999999999\" is not a valid value; using the default 60",
           "kestrion.ini: [CommPorts] Svc = \"port\" is not a valid value; using the default (none: the framework "
           "picks one)",
           "kestrion.ini: [PolicyServer] Port = \"70000\" is not a valid value; using the default 9"}) {
    EXPECT_TRUE(Warned(line)) << line;
  }
  // An empty value is turned away in GetText, before any parsing, so it must not produce a
  // warning.
  for (const std::string& line : g_warnings) EXPECT_EQ(std::string::npos, line.find("RetryTimes")) << line;
}

// Runs through the shapes a location can take: a bare name without a port, an IPv4 address, an
// IPv6 literal that gains brackets, and one already bracketed that must not get a second pair.
TEST(KxIniParameters, LocationForms) {
  struct Case {
    const char* name;
    const char* port;  // null: no Port key
    const char* expected;
  } cases[] = {
      {"ps", nullptr, "ps"},
      {"192.0.2.7", "55806", "192.0.2.7:55806"},
      {"2001:db8::1", "55806", "[2001:db8::1]:55806"},
      {"[2001:db8::1]", "1", "[2001:db8::1]:1"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the previous case's Port key from leaking into this one.
    kxtest::TempCwd cwd;
    kxtest::IniEntries entries{{"Name", c.name}};
    if (c.port != nullptr) entries.emplace_back("Port", c.port);
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", entries}});
    KxString location;
    EXPECT_EQ(0u, KxIniParameters().GetPolicyServerNameAndPort(location)) << c.name;
    EXPECT_EQ(c.expected, location);
  }
}

}  // namespace
