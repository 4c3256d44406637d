/*
 * Tests the simulated engine at three levels: request answering by direct call, the socket
 * protocol through a loopback client, and the built program as a child process. Custom databases
 * are produced by running the generator on JSON, so the lookups also exercise the real file
 * format. Files are written inside temporary directories, and servers take port 0 so that runs
 * don't compete for a fixed port.
 */
#include "CatEngineSim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "Subprocess.h"
#include "TempCwd.h"

namespace kxpeers {
namespace {

using kxtest::LoopbackClient;

// Holds one host key and one URL-prefix key, so both ways of matching are covered. The entry with
// only a category shows that a missing reason and pri read as 0.
CatEngineTable Table() {
  return CatEngineTable::FromJson(R"({
    "bad.example": [{"category": 9, "reason": 3, "pri": 1}, {"category": 12}],
    "http://x.example/dl/": [{"category": 7, "reason": 1, "pri": 2}]
  })");
}

TEST(CatEngineSim, AnswersSeveralRequestsOnOneConnection) {
  CatEngineSim sim(Table(), 0);
  LoopbackClient c(sim.port());
  ASSERT_EQ(c.connectError(), 0);
  // Both requests in one write: the second must not be lost behind the first.
  ASSERT_TRUE(c.Send("41\r\nLKUP\r\nurl=http://BAD.example:8080/x\r\nip=10.0.0.1\r\n\r\n"
                     "42\r\nLKUP\r\nurl=http://x.example/dl/file\r\nip=10.0.0.1\r\n\r\n"));
  // The first URL has an upper-case host and a port, yet matches "bad.example" after both are
  // dealt with; the second matches by prefix.
  const std::string both =
      "41\r\nLKUP\r\ncategory=9,reason=3,pri=1,0;category=12,reason=0,pri=0,0\r\n\r\n"
      "42\r\nLKUP\r\ncategory=7,reason=1,pri=2,0\r\n\r\n";
  // Reads by length, because reading up to the first empty line would stop after the reply to
  // request 41.
  EXPECT_EQ(c.Read(both.size()), both);
  // Followed by the zero byte the API server's client sends.
  ASSERT_TRUE(c.Send(std::string("43\r\nLKUP\r\nurl=http://x.example/other\r\nip=1.2.3.4\r\n\r\n") + '\0'));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "43\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
  // The zero byte sent after request 43 now stands before this one and must be skipped, or the
  // sequence would not come back as "44".
  ASSERT_TRUE(c.Send(std::string("44\r\nSTAT\r\n\r\n") + '\0'));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "44\r\nstatus=ok\r\n\r\n");
}

TEST(CatEngineSim, LoadsOfMissingFilesAndUnknownCommandsAreNotOk) {
  kxtest::TempCwd dir;
  std::ofstream("master.db") << "master";
  CatEngineTable table;
  CatEngineCustomDb custom;
  for (const char* command : {"CLOAD\r\nfile=missing.db", "LOAD\r\nfile=missing.db", "LOAD\r\nfile=.", "BOGUS"}) {
    std::string reply = AnswerCatEngineRequest(table, {"5", command}, &custom);
    // rfind with position 0 can only match at the start, so this checks for a prefix.
    EXPECT_EQ(reply.rfind("5\r\nstatus=", 0), 0u) << reply;
    EXPECT_EQ(reply.find("status=ok"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
  }
  // The master database is only checked for being readable.
  EXPECT_EQ(AnswerCatEngineRequest(table, {"6", "LOAD", "file=master.db"}, &custom), "6\r\nstatus=ok\r\n\r\n");
}

// A custom database written by the generator from `json`; false when it
// could not be written.
bool WriteCustomDb(const std::string& json, const std::string& path) {
  // The temporary stream closes at the end of the statement, so the JSON is completely on disk
  // before the generator reads it.
  std::ofstream(path + ".json") << json;
  return kxtest::RunProgram({MASTERDBGEN_PATH, "--json", path + ".json", "-o", path}, path + ".log") == 0;
}

// Has one entry for each way of matching: a bare host, a host with a path, an IPv4 range and an
// IPv6 range. Categories 1900 and 1901 tell in the answer which entry was hit.
const char kCustom[] = R"({"customDb": {
  "categories": [{"id": 1900, "name": "Shops"}, {"id": 1901, "name": "Pay"}],
  "urls": [{"url": "http://shop.example/", "categories": [1900]},
           {"url": "https://pay.example/checkout", "categories": [1901]}],
  "ipv4": [{"first": "192.0.2.0", "last": "192.0.2.15", "categories": [1900]}],
  "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ff", "categories": [1901]}]
}})";

// Follows one server through its states on a single connection: nothing loaded, a database loaded,
// two refused loads, then a replacement. The order matters, as each step relies on the database
// the previous one left.
TEST(CatEngineSim, AnswersFromALoadedCustomDatabaseFirst) {
  kxtest::TempCwd dir;
  ASSERT_TRUE(WriteCustomDb(kCustom, dir.path() + "/cdb1.db"));
  ASSERT_TRUE(WriteCustomDb(R"({"customDb": {"categories": [], "urls": [
      {"url": "http://late.example/", "categories": [1902]}]}})", dir.path() + "/cdb2.db"));
  std::ofstream(dir.path() + "/corrupt.db") << "not a custom database";

  // A second loopback address shows that the address argument is honoured; the client has to
  // connect to the same one.
  CatEngineSim sim(Table(), 0, "127.0.0.2");
  LoopbackClient c(sim.port(), 10000, "127.0.0.2");
  ASSERT_EQ(c.connectError(), 0);
  // The body already ends its last line, so the added "\r\n" is the empty line that closes the
  // request, followed by a zero byte.
  auto exchange = [&](const std::string& body) {
    EXPECT_TRUE(c.Send("8\r\n" + body + "\r\n" + std::string(1, '\0')));
    return c.ReadUntil("\r\n\r\n");
  };
  auto lookup = [&](const std::string& url, const std::string& ip) {
    return exchange("LKUP\r\nurl=" + url + "\r\nip=" + ip + "\r\n");
  };
  // Nothing loaded: the table alone.
  EXPECT_EQ(lookup("http://shop.example/", "10.0.0.1"), "8\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");

  EXPECT_EQ(exchange("CLOAD\r\nfile=" + dir.path() + "/cdb1.db\r\n"), "8\r\nstatus=ok\r\n\r\n");
  const std::string shops = "8\r\nLKUP\r\ncategory=1900,reason=6,pri=0,0\r\n\r\n";
  const std::string pay = "8\r\nLKUP\r\ncategory=1901,reason=6,pri=0,0\r\n\r\n";
  EXPECT_EQ(lookup("http://SHOP.example/any/path", "10.0.0.1"), shops);
  EXPECT_EQ(lookup("https://pay.example/checkout", "10.0.0.1"), pay);
  EXPECT_EQ(lookup("http://other.example/", "192.0.2.9"), shops);
  EXPECT_EQ(lookup("http://other.example/", "2001:db8::7"), pay);
  EXPECT_EQ(lookup("http://other.example/", "198.51.100.1"), "8\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
  // The table's own entries follow the custom ones.
  EXPECT_EQ(lookup("http://bad.example/", "192.0.2.1"),
            "8\r\nLKUP\r\ncategory=1900,reason=6,pri=0,0;category=9,reason=3,pri=1,0;category=12,reason=0,pri=0,0"
            "\r\n\r\n");

  // A corrupt or missing file is refused and the loaded database keeps answering.
  for (const std::string file : {"corrupt.db", "missing.db"}) {
    const std::string reply = exchange("CLOAD\r\nfile=" + dir.path() + "/" + file + "\r\n");
    EXPECT_EQ(reply.find("status=ok"), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("8\r\nstatus=", 0), 0u) << reply;
  }
  // Checks a host and an address, because the ranges are kept apart from the database object and
  // could be lost separately.
  EXPECT_EQ(lookup("http://shop.example/", "10.0.0.1"), shops);
  EXPECT_EQ(lookup("http://other.example/", "192.0.2.9"), shops);

  // A new database replaces the old one, its ranges included.
  EXPECT_EQ(exchange("CLOAD\r\nfile=" + dir.path() + "/cdb2.db\r\n"), "8\r\nstatus=ok\r\n\r\n");
  EXPECT_EQ(lookup("http://late.example/x", "192.0.2.9"), "8\r\nLKUP\r\ncategory=1902,reason=6,pri=0,0\r\n\r\n");
  EXPECT_EQ(lookup("http://shop.example/", "192.0.2.9"), "8\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
}

TEST(CatEngineSim, AnOverlongLineClosesTheConnection) {
  CatEngineSim sim(CatEngineTable(), 0);
  LoopbackClient c(sim.port(), 2000);
  // With "url=" the line has 131076 characters and no end, more than the 131073 bytes the session
  // lets wait. The send result isn't checked, since the server may close while data is still being
  // written.
  c.Send("1\r\nLKUP\r\nurl=" + std::string(CatEngineSim::kMaxLine, 'a'));
  EXPECT_EQ(c.Read(1), "");
  // Unread bytes make the close a reset.
  EXPECT_TRUE(c.closed() || c.lastError() == ECONNRESET) << c.lastError();
  // A line of exactly the limit is still answered.
  LoopbackClient d(sim.port(), 2000);
  // The four characters of "url=" and the rest add up to exactly 131072.
  ASSERT_TRUE(d.Send("2\r\nLKUP\r\nurl=" + std::string(CatEngineSim::kMaxLine - 4, 'a') + "\r\n\r\n"));
  EXPECT_EQ(d.ReadUntil("\r\n\r\n"), "2\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
}

TEST(CatEngineSim, BadTablesAreRefused) {
  // In order: broken JSON, a top level that is no object, a key without a list, an entry without
  // its category, and a negative category.
  for (const char* text : {"[", "[]", R"({"a": 1})", R"({"a": [{"reason": 1}]})", R"({"a": [{"category": -1}]})"})
    EXPECT_THROW(CatEngineTable::FromJson(text), std::runtime_error) << text;
}

TEST(CatEngineSimProgram, PrintsItsPortAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(CATENGINESIM_PATH, CATENGINESIM_PATH, "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a child that dies early gives end of file here instead
  // of a wait without end. The port line also tells that the program is listening, so connecting
  // needs no retry.
  FILE* f = ::fdopen(out[0], "r");
  unsigned port = 0;
  ASSERT_EQ(std::fscanf(f, "port %u", &port), 1);
  std::fclose(f);
  ASSERT_NE(port, 0u);
  {
    // The inner scope closes the client before the stop signal is sent.
    LoopbackClient c(static_cast<std::uint16_t>(port), 2000);
    ASSERT_TRUE(c.Send("9\r\nSTAT\r\n\r\n"));
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "9\r\nstatus=ok\r\n\r\n");
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit shows that the program took the signal itself; a process killed by SIGTERM would
  // fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kxpeers
