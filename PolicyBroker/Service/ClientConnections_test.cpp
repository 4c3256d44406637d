/*
 * Fills a connection table to its total limit, lets one more client in, and checks who paid for
 * it. Each case lists the held connections in order of arrival, the newcomer's address and the
 * expected victim. The outcome is read from the tickets (which one reports eviction), from the
 * table's count and from the captured warning, so the choice and its logging are tested together.
 */
#include "ClientConnections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// One connection to set up before the newcomer comes: whether it is left in its handshake, and how
// many request bytes it is credited with.
struct HeldConnection {
  std::string address;
  bool handshaking;
  std::uint64_t received;
};

struct VictimChoiceCase {
  const char* name;
  std::vector<HeldConnection> held;  // in order of arrival; as many as the limit
  std::string newcomer;
  int victim;  // index into `held`; -1: the newcomer is refused
};

// The broker's connection table at its total limit: which connection, if
// any, a newcomer takes the place of. 127.0.0.1 and ::1 are exempt: their
// connections are never taken, and their newcomers always take a
// stranger's place.
TEST(ClientConnectionsTest, ANewcomerTakesNoPlaceOfAnExemptAddress) {
  const VictimChoiceCase cases[] = {
      {"the exempt address holds the most and the oldest handshake: a stranger's quietest goes",
       {{"127.0.0.1", true, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 5000},
        {"10.0.0.2", false, 0},
        {"10.0.0.3", false, 0}},
       "10.0.0.9",
       5},
      {"a stranger's handshake goes before its quieter connections",
       {{"127.0.0.1", true, 0},
        {"127.0.0.1", true, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.2", true, 0},
        {"10.0.0.2", false, 0}},
       "10.0.0.9",
       5},
      {"only exempt connections: refused",
       {{"127.0.0.1", true, 0}, {"127.0.0.1", false, 0}, {"127.0.0.1", false, 0}, {"::1", false, 0}, {"::1", true, 0}},
       "10.0.0.9",
       -1},
      {"no stranger holds two more than the newcomer's address: refused",
       {{"127.0.0.1", true, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.3", false, 0}},
       "10.0.0.2",
       -1},
      {"an exempt newcomer is weighed by its address's count as any other",
       {{"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.2", false, 100},
        {"10.0.0.2", false, 100},
        {"10.0.0.2", false, 100}},
       "127.0.0.1",
       2},
      {"an exempt newcomer takes a place though no stranger holds two more than its address",
       {{"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 100},
        {"10.0.0.2", false, 0},
        {"10.0.0.3", false, 0}},
       "127.0.0.1",
       4},
      {"an exempt newcomer with strangers holding one each: the stranger's handshake goes",
       {{"::1", false, 0}, {"10.0.0.2", false, 0}, {"10.0.0.3", true, 0}, {"10.0.0.3", false, 0}, {"10.0.0.4", false, 0}},
       "::1",
       2},
      {"a stranger's newcomer is still weighed by its address's count",
       {{"127.0.0.1", false, 0},
        {"127.0.0.1", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.2", false, 0},
        {"10.0.0.3", false, 0}},
       "10.0.0.3",
       -1},
  };
  for (const VictimChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
    // The total limit equals the number held, so the table is exactly full when the newcomer
    // arrives; 64 per address is more than any case reaches, which keeps that limit out of the
    // result. The table is declared before the tickets because they call back into it when
    // destroyed, and so must go first.
    ClientConnections table(static_cast<std::uint32_t>(c.held.size()), 64, {"127.0.0.1", "::1"});
    std::vector<ClientConnections::Ticket> tickets;
    for (const HeldConnection& h : c.held) {
      // No real socket is needed: shutdown on descriptor -1 fails without effect, and the table
      // ignores its result.
      tickets.push_back(table.Open(h.address, -1));
      ASSERT_TRUE(tickets.back());
      if (!h.handshaking) tickets.back().HandshakeDone();
      tickets.back().Received(h.received);
    }
    // Kept in a variable so that the newcomer stays counted; a temporary would be released at once
    // and the count below would be one short after an eviction.
    const ClientConnections::Ticket newcomer = table.Open(c.newcomer, -1);
    EXPECT_EQ(c.victim >= 0, static_cast<bool>(newcomer));
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      // Checked for every ticket, so a wrong victim fails twice: at the one that went and at the
      // one that should have gone. For a refusal the index is -1, which matches none, so nobody
      // may be evicted.
      EXPECT_EQ(static_cast<int>(i) == c.victim, tickets[i].Evicted()) << i << " from " << c.held[i].address;
    }
    // The same number in both outcomes: a refusal adds nothing, and an eviction removes one entry
    // for the one it adds.
    EXPECT_EQ(c.held.size(), table.Count());
    const std::string limit = "Connection limit of " + std::to_string(c.held.size()) + " reached: ";
    if (c.victim < 0) {
      EXPECT_TRUE(log.Has(diag::LV_WARN, limit + "refusing new connections (the first from " + c.newcomer + ")"))
          << ::testing::PrintToString(log.Lines());
    } else {
      // The start of this warning differs with the kind of victim, in its handshake or quiet, so
      // the check covers just the part common to both.
      EXPECT_TRUE(log.Has(diag::LV_WARN, "(the first from " + c.held[static_cast<std::size_t>(c.victim)].address +
                                             ") for new ones (the first from " + c.newcomer + ")"))
          << ::testing::PrintToString(log.Lines());
    }
  }
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
