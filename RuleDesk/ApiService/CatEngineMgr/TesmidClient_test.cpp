/*
 * Runs the client against scripted peers on a loopback address and checks the bytes it sends, the
 * outcome of many replies, and its behaviour with silent, refusing, piecemeal and slow peers. A
 * fake clock fixes the second, so the tests can compute the transaction number the client will
 * draw and put it into replies through the "{seq}" mark. Most exchanges use LoopbackServer;
 * RawPeer takes over where the timing of reads and writes matters. ExpectedSeq reseeds the C
 * library's generator, which matters to the test that watches that generator.
 */
#include "TesmidClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "KxTimePeriod.h"
#include "LoopbackServer.h"
#include "WaitFor.h"

namespace tesmid_client_test {

using kxtest::LoopbackServer;

const char kEngineIp[] = "127.0.0.2";
// Written out here instead of read from kFailurePrefix and kFailureTail, so a change to either
// text shows up as a failing test.
const std::string P = "RuleDesk categorization engine is unable to ";
const std::string T =
    " If this persists, it is recommended to restart the service and verify that CatEngine was setup correctly.";
const std::time_t kNow = 1760000000;

// The number srand(second); rand() % 999999999 gives; leaves the C
// library's generator as the test found it reseeded.
unsigned ExpectedSeq(std::time_t second) {
  std::srand(static_cast<unsigned>(second));
  const unsigned seq = static_cast<unsigned>(std::rand() % 999999999);
  std::srand(1);
  return seq;
}

std::string WithSeq(std::string reply, std::time_t second = kNow) {
  const std::string seq = std::to_string(ExpectedSeq(second));
  // 5 is the length of "{seq}". The digits put in never contain the mark, so the loop ends.
  for (std::size_t at; (at = reply.find("{seq}")) != std::string::npos;) reply.replace(at, 5, seq);
  return reply;
}

// A one-connection peer on the engine address, run by a script of its own
// (pieces with pauses, slow reads) that LoopbackServer can't express.
class RawPeer {
 public:
  // The script runs on the peer's thread. What it captures by reference must be declared before
  // the peer, so that it still exists when the destructor joins.
  explicit RawPeer(std::function<void(int fd)> script) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kEngineIp, &addr.sin_addr);
    socklen_t len = sizeof addr;
    // The port in addr is zero, which asks the system for a free one; getsockname then writes the
    // chosen port back into addr. A failure is recorded without stopping the constructor.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(m_listen, 4) != 0) {
      ADD_FAILURE() << "RawPeer: cannot listen";
    }
    m_port = ntohs(addr.sin_port);
    // Started last, once m_listen and m_port are set, since the thread uses the listening socket
    // at once.
    m_thread = std::thread([this, script] {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      // Reached when listening failed, or when the destructor shuts the socket down before a
      // client has connected.
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~RawPeer() {
    ::shutdown(m_listen, SHUT_RDWR);
    // The shutdown before this wakes a thread still waiting in accept4, so the join can't hang
    // there. The descriptor is closed after the join, while no thread uses it any more. A script
    // that has started must come to an end by itself.
    m_thread.join();
    ::close(m_listen);
  }
  std::string port() const { return std::to_string(m_port); }

  // Reads up to and including the request's zero byte.
  static std::string ReadRequest(int fd, std::size_t unit = 4096) {
    std::string got;
    std::vector<char> buffer(unit);
    // The emptiness test comes first because back() on an empty string is undefined. The zero byte
    // is looked for at the end of what has arrived, which works because the client sends nothing
    // after it.
    while (got.empty() || got.back() != '\0') {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
  }
  static void Send(int fd, const std::string& bytes) {
    // ASSERT_EQ returns from the function on failure, so this must return void. MSG_NOSIGNAL makes
    // a send to a closed connection an error instead of a signal that would end the test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

class TesmidClientTest : public ::testing::Test {
 protected:
  // Must come before a client is built, because the constructor copies the time-out.
  void SetUp() override { TesmidClient::s_Timeout = 10; }
  void TearDown() override {
    // Statics outlive the test, so both go back to the values TesmidClient.cpp gives them.
    TesmidClient::s_Timeout = 30;
    TesmidClient::s_GenId = true;
  }

  kxtest::FakeClock m_clock{kNow};
};

TEST_F(TesmidClientTest, RequestIsTheNumberTheCommandAndOneZeroByte) {
  LoopbackServer peer(LoopbackServer::Mode::kScripted, LoopbackServer::LineRequestEnd, kEngineIp);
  peer.AddReply(WithSeq("{seq}\r\nstatus=ok\r\n\r\n"), true);
  peer.AddReply(WithSeq("{seq}\r\nstatus=ok\r\n\r\n"), true);
  peer.AddReply(WithSeq("{seq}\r\nstatus=ok\r\n\r\n", kNow + 1), true);

  // Notes the value that follows seed 7 and seeds again, so a draw made by the client in between
  // would change the later rand(). WithSeq and ExpectedSeq reseed the generator, so no call to
  // them may stand between here and that check.
  std::srand(7);
  const int untouched = std::rand();
  std::srand(7);

  TesmidClient client(kEngineIp, std::to_string(peer.port()));
  EXPECT_EQ(client.SeqNum(), 100u);
  client.CustomDbLoad("/d/cdb1.db");
  const uint32_t first = client.SeqNum();
  // Half a second leaves the clock in the second kNow; the next half reaches kNow + 1, for which
  // the third reply was prepared.
  m_clock.Advance(KxTimePeriod::FromMilliseconds(500));
  client.CustomDbLoad("/d/cdb1.db");
  EXPECT_EQ(client.SeqNum(), first);  // same second, same number
  m_clock.Advance(KxTimePeriod::FromMilliseconds(500));
  client.CustomDbLoad("/d/cdb1.db");
  EXPECT_NE(client.SeqNum(), first);

  // The exchanges drew nothing from the C library's generator.
  EXPECT_EQ(std::rand(), untouched);

  EXPECT_EQ(first, ExpectedSeq(kNow));
  // The zero byte is added as a one-character string, since the literal "\0" would append nothing.
  const std::string expected = WithSeq("{seq}\r\nCLOAD\r\nfile=/d/cdb1.db\r\n\r\n") + std::string(1, '\0');
  // The peer records requests on its own side, so the test waits for three of them, the first at
  // full length, before comparing.
  ASSERT_TRUE(kxtest::WaitFor([&] { return peer.Received().size() == 3 && peer.Received()[0].size() == expected.size(); }));
  EXPECT_EQ(peer.Received()[0], expected);
  EXPECT_EQ(peer.Received()[2],
            WithSeq("{seq}\r\nCLOAD\r\nfile=/d/cdb1.db\r\n\r\n", kNow + 1) + std::string(1, '\0'));
}

// One exchange against a scripted reply: the operation, the reply ("{seq}"
// stands for the right number) and the outcome.
struct ExchangeCase {
  const char* name;
  std::function<std::string(TesmidClient&)> operation;  // its result text
  std::string reply;
  std::string failure;  // empty: succeeds
  // Compared when the operation returns; the loads and lookups give an empty text.
  std::string result;
};

std::string Load(TesmidClient& c) {
  c.CustomDbLoad("/d/cdb1.db");
  return "";
}
std::string MasterLoad(TesmidClient& c) {
  c.DbLoad("/d/master.db");
  return "";
}
std::string Status(TesmidClient& c) {
  std::string s;
  c.GetStatus(s);
  return s;
}
std::function<std::string(TesmidClient&)> Lookup(std::vector<uint16_t> expected) {
  // Captured by value, because the parameter is gone by the time the case runs.
  return [expected](TesmidClient& c) {
    c.Lookup("http://a.example/", "10.0.0.1", expected);
    return std::string();
  };
}

TEST_F(TesmidClientTest, RepliesAndTheirOutcomes) {
  // Splits at the semicolon into two entries, which yield 7 and 12.
  const std::string twoEntries = "{seq}\r\nLKUP\r\ncategory=7,reason=1,pri=1,x;category=12,reason=1,pri=1,x\r\n\r\n";
  // The cases separate the client's two checks: "loading" is stopped by CheckForError and named in
  // the message, while "okay" and a missing status get past it and fail as a load. For the signed
  // values, -1 wraps to 65535, +12 reads as 12 and -0 as 0.
  const std::vector<ExchangeCase> cases = {
      {"cload ok", Load, "{seq}\r\nstatus=ok\r\n\r\n", "", ""},
      {"cload without status", Load, "{seq}\r\n\r\n", P + "load custom database /d/cdb1.db." + T, ""},
      {"cload loading", Load, "{seq}\r\nstatus=loading\r\n\r\n", "CatEngine status is: 'loading'. " + T, ""},
      {"cload ok-ish state", Load, "{seq}\r\nstatus=okay\r\n\r\n", P + "load custom database /d/cdb1.db." + T, ""},
      {"load ok", MasterLoad, "{seq}\r\nstatus=ok\r\n\r\n", "", ""},
      {"load without status", MasterLoad, "{seq}\r\n\r\n", P + "load database /d/master.db." + T, ""},
      {"stat ok", Status, "{seq}\r\nstatus=ok\r\n\r\n", "", "OK"},
      {"stat loading", Status, "{seq}\r\nstatus=loading\r\n\r\n", "", "loading"},
      {"stat without status", Status, "{seq}\r\n\r\n", "CatEngine status is not OK", ""},
      {"other number", Load, "17\r\nstatus=ok\r\n\r\n", "Returned transaction ID does not match ID sent.", ""},
      {"stat other number", Status, "17\r\nstatus=ok\r\n\r\n", "Returned transaction ID does not match ID sent.",
       ""},
      {"one line", Load, "{seq}", "No transaction ID returned.", ""},
      {"lkup 7 and 12, expect 7", Lookup({7}), twoEntries, "", ""},
      {"lkup 7 and 12, expect 12 and 7", Lookup({12, 7}), twoEntries, "", ""},
      {"lkup expect 9", Lookup({9}), twoEntries,
       "Validation of custom database failed: this may be a bug and should be reported.", ""},
      {"lkup expect nothing", Lookup({}), "{seq}\r\nLKUP\r\n\r\n", "", ""},
      {"lkup entry without comma", Lookup({9}), "{seq}\r\nLKUP\r\ncategory=9\r\n\r\n",
       "Validation of custom database failed: this may be a bug and should be reported.", ""},
      {"lkup without its line", Lookup({7}), "{seq}\r\ncategory=7,reason=1,pri=1,x\r\n\r\n",
       "Validation of custom database failed: this may be a bug and should be reported.", ""},
      {"lkup negative wraps", Lookup({65535}), "{seq}\r\nLKUP\r\ncategory=-1,reason=0,pri=0,0\r\n\r\n", "", ""},
      {"lkup signed", Lookup({12, 0}), "{seq}\r\nLKUP\r\ncategory=+12,r,p,x;category=-0,r,p,x\r\n\r\n", "", ""},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer peer(LoopbackServer::Mode::kScripted, LoopbackServer::LineRequestEnd, kEngineIp);
    peer.AddReply(WithSeq(c.reply), true);
    TesmidClient client(kEngineIp, std::to_string(peer.port()));
    try {
      const std::string result = c.operation(client);
      // Fails when a case that expects a failure text returns normally.
      EXPECT_EQ(c.failure, "") << "succeeded";
      EXPECT_EQ(result, c.result);
    } catch (const TesmidClient::KxUrlQueryFailure& e) {
      // Also catches the opposite: a case meant to succeed has an empty text here, which no thrown
      // message equals.
      EXPECT_EQ(e.what(), c.failure);
    }
  }
}

TEST_F(TesmidClientTest, UnconvertibleCategoryRaisesTheConversionFailure) {
  // 65536 is one above the 16-bit maximum and the last value exceeds even 64 bits; the others have
  // no digits or a trailing space.
  for (const char* value : {"abc", "65536", "", "-", "1 ", "113264344455380117790"}) {
    SCOPED_TRACE(value);
    LoopbackServer peer(LoopbackServer::Mode::kScripted, LoopbackServer::LineRequestEnd, kEngineIp);
    peer.AddReply(WithSeq(std::string("{seq}\r\nLKUP\r\ncategory=") + value + ",reason=1,pri=1,x\r\n\r\n"), true);
    TesmidClient client(kEngineIp, std::to_string(peer.port()));
    // The expected list is empty, so a missing category can't be the cause. The conversion runs
    // after the exchange has finished, so its exception leaves Lookup unwrapped.
    EXPECT_THROW(client.Lookup("http://a.example/", "10.0.0.1", {}), boost::bad_lexical_cast);
  }
}

TEST_F(TesmidClientTest, SilentAndRefusingEngines) {
  {
    // Accepts the request and closes without an answer.
    LoopbackServer peer(LoopbackServer::Mode::kScripted, LoopbackServer::LineRequestEnd, kEngineIp);
    TesmidClient client(kEngineIp, std::to_string(peer.port()));
    try {
      client.CustomDbLoad("/d/cdb1.db");
      ADD_FAILURE() << "no failure";
    } catch (const TesmidClient::KxUrlQueryFailure& e) {
      // The whole text is compared: this failure must come out without the "communicate with"
      // wrapping.
      EXPECT_EQ(e.what(), P + "receive message from CatEngine." + T);
    }
  }
  {
    LoopbackServer peer(LoopbackServer::Mode::kRefuse, LoopbackServer::LineRequestEnd, kEngineIp);
    TesmidClient client(kEngineIp, std::to_string(peer.port()));
    std::string status;
    try {
      // GetStatus turns just a reported state into a result, so a failed connection has to come
      // out as an exception.
      client.GetStatus(status);
      ADD_FAILURE() << "no failure";
    } catch (const TesmidClient::KxUrlQueryFailure& e) {
      const std::string what = e.what();
      const std::string tail = "\n" + P + "communicate with CatEngine." + T;
      // Keeps the unsigned subtraction below from wrapping and shows that the socket's own message
      // stands in front of the tail.
      ASSERT_GT(what.size(), tail.size());
      EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
      EXPECT_NE(what.find("Connect"), std::string::npos) << what;
    }
  }
}

TEST_F(TesmidClientTest, ReplyInPiecesAndLongerThanOneReadIsReadWhole) {
  const std::string entries =
      "category=7,reason=1,pri=1,0;category=12,reason=1,pri=1,0;category=300,reason=2,pri=0,0;"
      "category=301,reason=2,pri=0,0;category=302,reason=2,pri=0,0;category=400,reason=2,pri=0,0";
  const std::string reply = WithSeq("{seq}\r\nLKUP\r\n" + entries + "\r\n\r\n");
  // 128 is the client's read size, so the reply needs more than one read.
  ASSERT_GT(reply.size(), 128u);
  RawPeer peer([&](int fd) {
    RawPeer::ReadRequest(fd);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The last piece starts at 2 * third and takes the remainder too, so nothing is lost when the
    // length isn't divisible by three. The pauses and TCP_NODELAY make the pieces travel
    // separately.
    const std::size_t third = reply.size() / 3;
    RawPeer::Send(fd, reply.substr(0, third));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawPeer::Send(fd, reply.substr(third, third));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawPeer::Send(fd, reply.substr(2 * third));
    // Stays open: only the empty line ends the reply.
    char b;
    (void)::recv(fd, &b, 1, 0);
  });
  TesmidClient client(kEngineIp, peer.port());
  // 400 is the last entry of the reply, so it is found only if the reading went on to the end; the
  // order of the expected numbers doesn't matter.
  EXPECT_NO_THROW(client.Lookup("http://a.example/", "10.0.0.1", {400, 7, 12}));
}

TEST_F(TesmidClientTest, LargeRequestToASlowReaderArrivesWhole) {
  // 4 << 20 is 4194304 characters.
  const std::string url = "http://big.example/" + std::string(4 << 20, 'u');
  const std::string reply = WithSeq("{seq}\r\nLKUP\r\ncategory=5,reason=0,pri=0,0\r\n\r\n");
  // Written by the peer's thread and read after the block, when the peer's destructor has joined
  // that thread.
  std::string received;
  {
    RawPeer peer([&](int fd) {
      // 4 MiB is more than the socket buffers hold: the sender's sends are
      // cut short while this peer waits, then reads in small pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      received = RawPeer::ReadRequest(fd, 8192);
      RawPeer::Send(fd, reply);
    });
    TesmidClient client(kEngineIp, peer.port());
    EXPECT_NO_THROW(client.Lookup(url, "10.0.0.1", {5}));
  }  // the peer's thread has ended
  const std::string expected = WithSeq("{seq}\r\nLKUP\r\nurl=" + url + "\r\nip=10.0.0.1\r\n\r\n") + '\0';
  // Checked separately so that a cut-off request shows its length, as the contents aren't printed.
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);  // not printed: 4 MiB
}

TEST_F(TesmidClientTest, ConstructorRefusesTheLoopbackAndTheEmptyAddress) {
  // The tail both messages share; each test below puts its own beginning before it.
  const std::string hint =
      " ApiParameters.ini - This should be the local IP - Please also check that LocalServerIP value is correct "
      "in kestrion.ini";
  try {
    TesmidClient("127.0.0.1", "8090");
    ADD_FAILURE() << "accepted 127.0.0.1";
  } catch (const TesmidClient::KxUrlQueryFailure& e) {
    EXPECT_EQ(e.what(), "CatEngineIp is set as 127.0.0.1 in" + hint);
  }
  try {
    TesmidClient("", "8090");
    ADD_FAILURE() << "accepted the empty address";
  } catch (const TesmidClient::KxUrlQueryFailure& e) {
    EXPECT_EQ(e.what(), "CatEngineIp is missing from" + hint);
  }
  // The constructor compares the text alone and opens nothing, so a host name is accepted without
  // a daemon running.
  TesmidClient named("localhost", "8090");
  EXPECT_EQ(named.ServerAddress(), "localhost:8090");
}

}  // namespace tesmid_client_test
