#include "KxAresResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxDnsCache.h"
#include "ThreadsOfThisProcess.h"
#include "WaitFor.h"

namespace {

// A name server on a loopback UDP port of its own. It answers the names
// given to Add (an A record; no other record for them) and never answers
// any other: a silent server for every name it does not know. Counts the
// lookups of each name as the distinct query ids of its A queries (a
// resolver's retries of one query repeat its id).
class FakeNameServer {
 public:
  FakeNameServer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 || ::pipe(m_stop) != 0) {
      ADD_FAILURE() << "fake name server: no socket";
      return;
    }
    m_port = ntohs(at.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    if (m_thread.joinable()) {
      [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
      m_thread.join();
    }
    for (int fd : {m_fd, m_stop[0], m_stop[1]})
      if (fd >= 0) ::close(fd);
  }

  // "127.0.0.1:port", for KxAresResolver.
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
  void Add(const std::string& name, const std::string& v4) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, v4.c_str(), &address), 1);
    std::lock_guard<std::mutex> guard(m_lock);
    m_names[name] = address;
  }
  std::size_t Lookups(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_ids.find(name);
    return found == m_ids.end() ? 0 : found->second.size();
  }

 private:
  void Serve() {
    pollfd polled[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    for (;;) {
      if (::poll(polled, 2, -1) < 0) continue;
      if (polled[1].revents) return;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      std::string reply = Answer(query, static_cast<std::size_t>(n));
      if (!reply.empty()) ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  // The reply to one query; empty for none.
  std::string Answer(const unsigned char* query, std::size_t size) {
    std::string name;
    std::size_t at = 12;
    while (at < size && query[at] != 0) {
      const std::size_t label = query[at++];
      if (at + label > size) return {};
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + i]));
      at += label;
    }
    if (at + 5 > size) return {};
    const std::size_t questionEnd = at + 5;
    const unsigned type = (query[at + 1] << 8) | query[at + 2];
    const unsigned id = (query[0] << 8) | query[1];
    in_addr address{};
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (type == 1) m_ids[name].insert(id);
      auto known = m_names.find(name);
      if (known == m_names.end()) return {};
      address = known->second;
    }
    const bool withAnswer = type == 1;
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    reply[2] = static_cast<char>(0x81);  // a response, recursion desired
    reply[3] = static_cast<char>(0x80);  // recursion available, no error
    reply[4] = 0;
    reply[5] = 1;  // one question
    reply[6] = 0;
    reply[7] = withAnswer ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (withAnswer) {
      const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(reinterpret_cast<const char*>(record), sizeof record);
      reply.append(reinterpret_cast<const char*>(&address), 4);
    }
    return reply;
  }

  int m_fd = -1;
  int m_stop[2] = {-1, -1};
  std::uint16_t m_port = 0;
  mutable std::mutex m_lock;
  std::map<std::string, in_addr> m_names;
  std::map<std::string, std::set<unsigned>> m_ids;
  std::thread m_thread;
};

// Installs `resolver` and a lookup deadline for the process while it lives.
struct InstalledResolver {
  InstalledResolver(KxResolver& resolver, int deadlineMs) : previous(KxResolver::Install(&resolver)) {
    KxDnsCache::SetLookupDeadline(deadlineMs);
  }
  ~InstalledResolver() {
    KxDnsCache::SetLookupDeadline(0);
    KxResolver::Install(previous);
  }
  KxResolver* previous;
};

std::string AddressesText(const std::vector<KxInetAddress>& addresses) {
  std::string text;
  for (const KxInetAddress& a : addresses) text += (text.empty() ? "" : " ") + a.ToString();
  return text;
}

// Many decisions asking one name of a name server that never answers: the
// lookups cost no thread of their own, the name is asked once, each asker
// waits one deadline at most, and the time-out is remembered so that a
// decision asking the name again (as decisions do, for several families)
// waits no second deadline.
TEST(AresResolverTest, ManyLookupsOfASilentNameCostNoThreadsAndOneDeadline) {
  FakeNameServer server;
  KxAresResolver resolver(server.Address());
  constexpr int kDeadlineMs = 400;
  InstalledResolver installed(resolver, kDeadlineMs);
  KxDnsCache dns(100, 900);
  const std::size_t before = kxtest::ThreadsOfThisProcess();

  constexpr int kCallers = 48;
  std::atomic<int> answeredAny{0};
  std::atomic<long long> worstMs{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      // A decision asks for IPv4 only and for every family.
      const bool any = dns.GetOneIP("silent.test", i % 2 == 0).IsAnyAddress() &&
                       dns.GetOneIP("silent.test", i % 2 != 0).IsAnyAddress() &&
                       dns.GetOneIP("silent.test", i % 2 == 0).IsAnyAddress();
      const long long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (any) ++answeredAny;
      for (long long seen = worstMs.load(); ms > seen && !worstMs.compare_exchange_weak(seen, ms);) {
      }
    });
  }
  ASSERT_TRUE(kxtest::WaitFor([&] { return server.Lookups("silent.test") > 0; }));
  const std::size_t during = kxtest::ThreadsOfThisProcess();
  for (std::thread& t : callers) t.join();
  EXPECT_LE(during, before + kCallers) << "a lookup started a thread";
  EXPECT_EQ(answeredAny.load(), kCallers);
  EXPECT_EQ(server.Lookups("silent.test"), 1u) << "asked once while in flight, and the time-out remembered";
  EXPECT_LT(worstMs.load(), 3 * kDeadlineMs) << "a decision waited for more than one deadline";

  // Remembered: asked again without the name server.
  EXPECT_TRUE(dns.GetOneIP("silent.test", true).IsAnyAddress());
  EXPECT_EQ(server.Lookups("silent.test"), 1u);

  // Distinct names in flight at once still share the one thread.
  std::vector<std::thread> more;
  for (int i = 0; i < kCallers; ++i) {
    more.emplace_back([&, i] {
      bool timedOut = false;
      EXPECT_TRUE(resolver.ResolveWithin("n" + std::to_string(i) + ".silent.test", false, kDeadlineMs, timedOut)
                      .empty());
      EXPECT_TRUE(timedOut);
    });
  }
  ASSERT_TRUE(kxtest::WaitFor([&] {
    for (int i = 0; i < kCallers; ++i)
      if (server.Lookups("n" + std::to_string(i) + ".silent.test") == 0) return false;
    return true;
  }));
  EXPECT_LE(kxtest::ThreadsOfThisProcess(), before + kCallers);
  for (std::thread& t : more) t.join();
}

// Answers come from the name servers given, and from the hosts file first
// (as the system's lookup reads it), for the families asked.
TEST(AresResolverTest, AnswersFromTheServerAndTheHostsFile) {
  FakeNameServer server;
  server.Add("www.answer.test", "192.0.2.44");
  KxAresResolver resolver(server.Address());
  bool timedOut = true;
  EXPECT_EQ(AddressesText(resolver.ResolveWithin("www.answer.test", false, 10000, timedOut)), "192.0.2.44");
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(AddressesText(resolver.Resolve("WWW.Answer.Test", true)), "192.0.2.44");
  EXPECT_TRUE(resolver.ResolveWithin("", false, 10000, timedOut).empty());
  EXPECT_FALSE(timedOut);

  // The first IPv4 line of the hosts file with a name: the silent server is
  // never asked for it.
  std::ifstream hosts("/etc/hosts");
  std::string line, address, name;
  while (std::getline(hosts, line) && name.empty()) {
    std::istringstream fields(line.substr(0, line.find('#')));
    in_addr v4{};
    if (fields >> address >> name && ::inet_pton(AF_INET, address.c_str(), &v4) != 1) name.clear();
  }
  ASSERT_FALSE(name.empty()) << "no IPv4 entry in /etc/hosts";
  const std::string found = AddressesText(resolver.ResolveWithin(name, true, 10000, timedOut));
  EXPECT_NE(found.find(address), std::string::npos) << name << ": " << found;
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(server.Lookups(name), 0u);
}

}  // namespace
