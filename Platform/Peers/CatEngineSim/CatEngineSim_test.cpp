#include "CatEngineSim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackClient.h"

namespace kxpeers {
namespace {

using kxtest::LoopbackClient;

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
  const std::string both =
      "41\r\nLKUP\r\ncategory=9,reason=3,pri=1,0;category=12,reason=0,pri=0,0\r\n\r\n"
      "42\r\nLKUP\r\ncategory=7,reason=1,pri=2,0\r\n\r\n";
  EXPECT_EQ(c.Read(both.size()), both);
  // Followed by the zero byte the API server's client sends.
  ASSERT_TRUE(c.Send(std::string("43\r\nLKUP\r\nurl=http://x.example/other\r\nip=1.2.3.4\r\n\r\n") + '\0'));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "43\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
  ASSERT_TRUE(c.Send(std::string("44\r\nSTAT\r\n\r\n") + '\0'));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "44\r\nstatus=ok\r\n\r\n");
}

TEST(CatEngineSim, LoadsAndUnknownCommandsAreNotOk) {
  CatEngineTable table;
  for (const char* command : {"CLOAD\r\nfile=/tmp/x.db", "LOAD\r\nfile=/tmp/y.db", "BOGUS"}) {
    std::string reply = AnswerCatEngineRequest(table, {"5", command});
    EXPECT_EQ(reply.rfind("5\r\nstatus=", 0), 0u) << reply;
    EXPECT_EQ(reply.find("status=ok"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
  }
  CatEngineSim sim(table, 0);
  LoopbackClient c(sim.port());
  ASSERT_TRUE(c.Send("7\r\nCLOAD\r\nfile=/tmp/custom.db\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "7\r\nstatus=not supported\r\n\r\n");
}

TEST(CatEngineSim, AnOverlongLineClosesTheConnection) {
  CatEngineSim sim(CatEngineTable(), 0);
  LoopbackClient c(sim.port(), 2000);
  c.Send("1\r\nLKUP\r\nurl=" + std::string(CatEngineSim::kMaxLine, 'a'));
  EXPECT_EQ(c.Read(1), "");
  // Unread bytes make the close a reset.
  EXPECT_TRUE(c.closed() || c.lastError() == ECONNRESET) << c.lastError();
  // A line of exactly the limit is still answered.
  LoopbackClient d(sim.port(), 2000);
  ASSERT_TRUE(d.Send("2\r\nLKUP\r\nurl=" + std::string(CatEngineSim::kMaxLine - 4, 'a') + "\r\n\r\n"));
  EXPECT_EQ(d.ReadUntil("\r\n\r\n"), "2\r\nLKUP\r\ncategory=153,reason=0,pri=0,0\r\n\r\n");
}

TEST(CatEngineSim, BadTablesAreRefused) {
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
  FILE* f = ::fdopen(out[0], "r");
  unsigned port = 0;
  ASSERT_EQ(std::fscanf(f, "port %u", &port), 1);
  std::fclose(f);
  ASSERT_NE(port, 0u);
  {
    LoopbackClient c(static_cast<std::uint16_t>(port), 2000);
    ASSERT_TRUE(c.Send("9\r\nSTAT\r\n\r\n"));
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "9\r\nstatus=ok\r\n\r\n");
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kxpeers
