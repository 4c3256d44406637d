/*
 * Fills a fixture with a model whose size the caller chooses, through chained RoleBuilder calls.
 * The order follows the references: groups, templates and protocols on the root, then the
 * sub-roles, then their sets, policies and periods, and finally the clients that point at those
 * policies.
 */
#include "SyntheticPolicyModel.h"

#include <random>
#include <string>

namespace kxtest {

using namespace kstr::PolicyBroker::MXE;

void SeedSyntheticPolicyModel(BrokerFixture& fx, const PolicyModelSize& size) {
  std::mt19937 random(size.seed);
  // Gives 0 to n - 1, so n must be positive. All draws share one generator, so an added draw
  // shifts every later one.
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  RoleBuilder root = fx.Root();
  root.ProtocolGroup(1, "Group").CategorySetTemplate("Template").ProtocolSetTemplate("Protocols");
  for (int p = 1; p <= 8; ++p) {
    // The empty set name puts the entry into the template. Dispositions vary with the number: 3
    // gets 1 and true, 4 gets 0 and false.
    root.Protocol(static_cast<std::int16_t>(p), "Protocol" + std::to_string(p), 1)
        .ProtocolEntry("", static_cast<std::int16_t>(p), ProtocolDisposition(p % 2, p % 3 == 0, {}));
  }
  for (int c = 1; c <= 20; ++c) root.CategoryEntry("", static_cast<std::uint16_t>(c), CategoryDisposition(c % 4, {}, false, {}));
  RoleBuilder sa = fx.Role("Super Administrator");
  for (int r = 0; r < size.roles; ++r) sa.SubRole("Role" + std::to_string(r));
  for (int r = 0; r < size.roles; ++r) {
    RoleBuilder role = fx.Role("Role" + std::to_string(r));
    role.CategorySet("Cats")
        .CategoryEntry("Cats", 5, CategoryDisposition(CategoryDisposition::Block, {}, true, {}))
        .ProtocolSet("Protos")
        .ProtocolEntry("Protos", 3, ProtocolDisposition(1, true, {}))
        .CasbSet("Cloud")
        .CasbApp("Cloud", "App", 7, 1);
    for (int p = 0; p < size.policiesPerRole; ++p) {
      role.Policy("Policy" + std::to_string(p), p == 0);
      for (int q = 0; q < size.periodsPerPolicy; ++q) {
        const std::uint32_t start = static_cast<std::uint32_t>(pick(20)) * 3600;
        // Odd periods have a cloud set, even ones none. Days run from 1 to 127, so they are never
        // zero. Start is 0 to 19 hours and the length 1 to 4, so the latest end is 23 * 3600 =
        // 82800, still within the day.
        role.Period("Cats", "Protos", q % 2 ? "Cloud" : "", 1u + static_cast<std::uint32_t>(pick(127)), start,
                    start + 3600u * (1 + static_cast<std::uint32_t>(pick(4))));
      }
    }
  }
  for (int a = 0; a < size.assignments; ++a) {
    // Assignments go round the roles in turn, so roles must be positive when there are any.
    RoleBuilder role = fx.Role("Role" + std::to_string(a % size.roles));
    const std::string policy = "Policy" + std::to_string(pick(size.policiesPerRole));
    if (a % 2) {
      role.User("WinNT://corp/user" + std::to_string(a)).PolicyRule(policy);
    } else {
      role.Group("WinNT://corp/group" + std::to_string(a)).PolicyRule(policy);
    }
  }
  for (int n = 0; n < size.ranges; ++n) {
    RoleBuilder role = fx.Role("Role" + std::to_string(n % size.roles));
    // Each range gets its own last octet block: n = 300 gives 1 as second and 44 as third octet.
    // Values repeat after 65536 ranges.
    const std::string base = "10." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + ".";
    role.Network(base + "0", base + "255").PolicyRule("Policy0");
  }
}

}  // namespace kxtest
