/*
 * Tests loading of the settings file: defaults, accepted forms and limits, refusals, and the
 * wording of errors. Each test first creates a kxtest::TempCwd, then writes "Arbiter.cfg" through
 * Load and checks the getters or the exception. Refusals are checked twice, once by the library's
 * exception type and once by the text DescribeError makes of them. The last test writes no file at
 * all.
 */
#include <gtest/gtest.h>

#include <boost/program_options/errors.hpp>
#include <stdexcept>
#include <string>

#include "BasicException.h"
#include "CfgFile.h"
#include "TempCwd.h"

namespace po = boost::program_options;

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// Nanoseconds in a minute: 60 * 10^9, beyond 32 bits.
const std::int64_t kMinute = 60000000000;

// The path is relative, so the file lands in the current directory; create the TempCwd before
// calling this.
CfgFile Load(const std::string& text) {
  kxtest::WriteFile("Arbiter.cfg", text);
  return CfgFile("Arbiter.cfg");
}

// The error text of loading `text`, or "" when it loads.
template <class E>
std::string LoadError(const std::string& text) {
  // Only E and types derived from it are caught. Any other exception leaves the function and fails
  // the test, so the type is checked along with the text.
  try {
    Load(text);
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(CfgFileTest, EmptyFileGivesEveryDefault) {
  kxtest::TempCwd dir;
  // With no keys in the file, the values come from the default_value entries, which skip the
  // validators.
  CfgFile c = Load("");
  EXPECT_EQ(55880, c.GetListenPort());
  EXPECT_FALSE(c.GetDisableTLS10AndTLS11Flag());
  EXPECT_EQ(50, c.GetMaxConnectionToPDB());
  EXPECT_EQ("DbBridge", c.GetDatabaseAdapter());
  EXPECT_EQ("localhost", c.GetDatabaseServer());
  EXPECT_EQ(6432, c.GetDatabaseServerPort());
  EXPECT_EQ("", c.GetKeystoreFile());
  EXPECT_TRUE(c.GetKeystorePassword().empty());
  // 5 minutes, counted as 300000 milliseconds in the constructor.
  EXPECT_EQ(300000000000, c.GetCleanupPeriod().Nanoseconds());
  EXPECT_EQ(15 * kMinute, c.GetCleanupGracePeriod(CfgFile::ChangelistGracePeriod).Nanoseconds());
  EXPECT_EQ(120 * kMinute, c.GetCleanupGracePeriod(CfgFile::ViewGracePeriod).Nanoseconds());
  EXPECT_EQ(86400 * kMinute, c.GetCleanupGracePeriod(CfgFile::AuditGracePeriod).Nanoseconds());
  EXPECT_TRUE(c.GetReplicationVersionCheckSwitch());
  EXPECT_TRUE(c.GetReplicationSyncCheckSwitch());
  EXPECT_TRUE(c.GetReplicationUpgradeCheckSwitch());
  EXPECT_EQ(1 * kMinute, c.GetReplicationVersionCheckPeriod().Nanoseconds());
  EXPECT_EQ(5 * kMinute, c.GetReplicationSyncCheckPeriod().Nanoseconds());
  EXPECT_EQ(1 * kMinute, c.GetReplicationUpgradeCheckPeriod().Nanoseconds());
  EXPECT_EQ(10 * kMinute, c.GetReplicationSyncCheckThreshold().Nanoseconds());
  EXPECT_EQ(64u << 20, c.GetMaxMessageSize());
  EXPECT_EQ(60u, c.GetReadTimeoutSeconds());
  EXPECT_EQ(512u, c.GetMaxConnections());
  EXPECT_EQ(520u, c.GetMaxWorkers());
  EXPECT_EQ(10u, c.GetHandshakeTimeoutSeconds());
  EXPECT_EQ(120u, c.GetRequestTimeoutSeconds());
  EXPECT_EQ(64u, c.GetMaxConnectionsPerAddress());
  EXPECT_EQ(500u, c.GetMinRequestRate());
  EXPECT_EQ(10u, c.GetMinRequestRateGraceSeconds());
  // This default is built as a list in the constructor, not parsed from kDefaultPerAddressExempt,
  // so the two have to be kept in step.
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "::1"}), c.GetPerAddressExempt());
}

TEST(CfgFileTest, ReadsSectionsDottedNamesAndThePassword) {
  kxtest::TempCwd dir;
  // The text mixes a dotted key ahead of any section, a section opened twice, an indented key and
  // a trailing comment. 65535, 71582 and 71582788 are the largest values their keys accept, and
  // the zeros are the smallest.
  CfgFile c = Load(
      "general.listen_port = 1\n"
      "[general]\n disable_tls10_tls11 = true # comment\nmax_connection_to_pdb = 65535\n"
      "[database]\nadapter = Foo\nserver = db.example\nserver_port = 0\n"
      "[ssl]\nkeystore_file = my.p12\nkeystore_password = p\xC3\xA4ss\n"
      "[cleanup]\naudit_grace = 1440\nperiod = 71582\nview_grace = 71582788\n"
      "[replication]\nsync_check = false\nsync_check_threshold = 0\n"
      "[general]\nmax_connections_per_address_exempt = 10.0.0.1,0:0::1  127.0.0.2\nmin_request_rate = 0\n");
  EXPECT_EQ(1, c.GetListenPort());
  EXPECT_TRUE(c.GetDisableTLS10AndTLS11Flag());
  EXPECT_EQ(65535, c.GetMaxConnectionToPDB());
  EXPECT_EQ("Foo", c.GetDatabaseAdapter());
  EXPECT_EQ("db.example", c.GetDatabaseServer());
  EXPECT_EQ(0, c.GetDatabaseServerPort());
  EXPECT_EQ("my.p12", c.GetKeystoreFile());
  // Built by append, character by character, as the constructor of CfgFile does, so the two bytes
  // of the non-ASCII letter are compared unchanged.
  Password expected;
  for (char ch : std::string("p\xC3\xA4ss")) expected.append(ch);
  EXPECT_TRUE(expected == c.GetKeystorePassword());
  // A copy of the settings must carry the password too.
  EXPECT_TRUE(expected == CfgFile(c).GetKeystorePassword());
  // 1440 minutes * 60 = 86400 seconds.
  EXPECT_EQ(86400, c.GetCleanupGracePeriod(CfgFile::AuditGracePeriod).Seconds());
  // The LL suffix makes the whole product 64 bits wide; already 71582 * 60000 is too large for a
  // 32-bit int.
  EXPECT_EQ(71582LL * 60000 * 1000000, c.GetCleanupPeriod().Nanoseconds());
  // About 4.29 * 10^18 nanoseconds, which still fits a signed 64-bit count (about 9.22 * 10^18).
  EXPECT_EQ(71582788LL * kMinute, c.GetCleanupGracePeriod(CfgFile::ViewGracePeriod).Nanoseconds());
  EXPECT_FALSE(c.GetReplicationSyncCheckSwitch());
  EXPECT_EQ(0, c.GetReplicationSyncCheckThreshold().Nanoseconds());
  // "0:0::1" comes back in its printed form, and the double blank before the last address adds no
  // empty entry.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "::1", "127.0.0.2"}), c.GetPerAddressExempt());
  EXPECT_EQ(0u, c.GetMinRequestRate());
  // An empty value replaces the default addresses with an empty list, which differs from leaving
  // the key out.
  EXPECT_EQ(0u, Load("[general]\nmax_connections_per_address_exempt =\n").GetPerAddressExempt().size());
}

TEST(CfgFileTest, RefusesBadValuesWithTheLibrarysErrors) {
  kxtest::TempCwd dir;
  // "ten" fails the digit check, the first of the two checks for time spans, hence the fixed word
  // and not the value.
  EXPECT_NE(std::string::npos, LoadError<po::invalid_option_value>("[cleanup]\nview_grace = ten\n").find("InvalidKeepTime"));
  const struct {
    const char* text;
    const char* key;
  } invalid[] = {
      {"[general]\nlisten_port = 70000\n", "general.listen_port"},
      {"[general]\nlisten_port = -1\n", "general.listen_port"},
      {"[general]\ndisable_tls10_tls11 = maybe\n", "general.disable_tls10_tls11"},
      {"[cleanup]\nperiod = -1\n", "cleanup.period"},
      {"[cleanup]\nperiod = 71583\n", "cleanup.period"},
      {"[cleanup]\nchangelist_grace = 71582789\n", "cleanup.changelist_grace"},
      {"[replication]\nversion_check_period = -5\n", "replication.version_check_period"},
      {"[general]\nmax_message_size = 0\n", "general.max_message_size"},
      {"[general]\nread_timeout = 86401\n", "general.read_timeout"},
      {"[general]\nmax_connections = 0\n", "general.max_connections"},
      {"[general]\nhandshake_timeout = 0\n", "general.handshake_timeout"},
      {"[general]\nrequest_timeout = 86401\n", "general.request_timeout"},
      {"[general]\nmax_connections_per_address = 0\n", "general.max_connections_per_address"},
      {"[general]\nmax_workers = 65536\n", "general.max_workers"},
      {"[general]\nmin_request_rate_grace = 86401\n", "general.min_request_rate_grace"},
      {"[general]\nmax_connections_per_address_exempt = 127.0.0.1 localhost\n",
       "general.max_connections_per_address_exempt"},
  };
  for (const auto& c : invalid) {
    // validation_error is the base of the errors for bad numbers and bad booleans, so one type
    // serves the whole table. A value accepted by mistake gives "", in which the key is not found,
    // and the check fails.
    const std::string text = LoadError<po::validation_error>(c.text);
    EXPECT_NE(std::string::npos, text.find(c.key)) << c.text << " -> " << text;
  }
  EXPECT_NE("", LoadError<po::unknown_option>("[general]\ncolour = red\n"));
  // Port16 and the time spans have separate validators, each with its own check for a second
  // occurrence, so both are tried.
  EXPECT_NE("", LoadError<po::multiple_occurrences>("[general]\nlisten_port = 1\nlisten_port = 2\n"));
  EXPECT_NE("", LoadError<po::multiple_occurrences>("[cleanup]\nview_grace = 1\nview_grace = 2\n"));
}

// What the broker prints for those errors: the section, the key and the
// value as the file has them, not the library's text.
TEST(CfgFileTest, ErrorsAreDescribedWithTheSectionKeyAndValue) {
  kxtest::TempCwd dir;
  // The first case has a trailing comment, which must not appear in the quoted value. The "ten"
  // case shows that the file's text replaces "InvalidKeepTime".
  const struct {
    const char* text;
    const char* described;
  } cases[] = {
      {"[general]\nlisten_port = 70000  # the old port\n",
       "Arbiter.cfg: [general] listen_port = \"70000\" is not a valid value"},
      {"[cleanup]\nview_grace = ten\n", "Arbiter.cfg: [cleanup] view_grace = \"ten\" is not a valid value"},
      {"[general]\ndisable_tls10_tls11 = maybe\n",
       "Arbiter.cfg: [general] disable_tls10_tls11 = \"maybe\" is not a valid value"},
      {"[general]\ncolour = red\n", "Arbiter.cfg: [general] colour is not a setting of the broker"},
      {"[general]\nlisten_port = 1\nlisten_port = 2\n", "Arbiter.cfg: [general] listen_port is given more than once"},
  };
  for (const auto& c : cases) {
    // A marker for a load that did not throw; "" would not do, as DescribeError returns that for
    // exceptions it does not describe.
    std::string described = "(loaded)";
    try {
      Load(c.text);
    } catch (const std::exception& e) {
      described = CfgFile::DescribeError(e, "Arbiter.cfg");
    }
    EXPECT_EQ(c.described, described) << c.text;
  }
  // An exception without an option name gives "", whatever its own text says.
  EXPECT_EQ("", CfgFile::DescribeError(std::runtime_error("other"), "Arbiter.cfg"));
}

TEST(CfgFileTest, MissingFileIsTheSystemError) {
  kxtest::TempCwd dir;
  try {
    CfgFile c("Arbiter.cfg");
    // Reached only if the constructor returns although there is no file.
    FAIL();
  } catch (const SysException& e) {
    // 2 is ENOENT. The number is available because the constructor opens a FileDescriptor before
    // the stream; the stream's own failure is another type and would not be caught here.
    EXPECT_EQ(2, e.GetError());
  }
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
