#ifndef KXBENCHKEYWORDS_H
#define KXBENCHKEYWORDS_H

// Benchmarks only: the keyword model of the keyword-search benchmarks.

#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "KxBenchKeywordSet.h"

namespace kxbench {

// 5 sub-roles "R0".."R4" with 100 keywords each, in 10 categories (10..19),
// half of them expressions; both keyword switches on. Commits to `fx`.
inline void SeedBenchKeywords(kxtest::BrokerFixture& fx) {
  using namespace kstr::PolicyBroker;
  using namespace kstr::PolicyBroker::MXE;
  using kstr::refcnt_ptr;
  kxtest::RoleBuilder root = fx.Root();
  for (int c = 0; c < 10; ++c) root.Category(10 + c, "c" + std::to_string(c));
  for (int r = 0; r < 5; ++r) root.SubRole("R" + std::to_string(r));
  root.Setting("QRMServer/Global/Keywords/SearchUrl", kstr::Any::FromBool(true));
  root.Setting("QRMServer/Global/Keywords/SearchCgi", kstr::Any::FromBool(true));
  fx.CommitSeed();
  fx.Commit([](IView& view) {
    std::vector<refcnt_ptr<IRole>> roles;
    for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
      if (it.Current()->GetName().rfind("R", 0) == 0) roles.push_back(it.Current());
    }
    AddBenchKeywords(roles, BenchCategories(view), 500);
  });
}

}  // namespace kxbench

#endif
