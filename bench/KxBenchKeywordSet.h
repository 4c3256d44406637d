#ifndef KXBENCHKEYWORDSET_H
#define KXBENCHKEYWORDSET_H

// Benchmarks only: the keywords of the keyword-search benchmarks, added to a
// view of any policy store.

#include <string>
#include <vector>

#include "ICategory.h"
#include "IKeyword.h"
#include "IRole.h"
#include "IView.h"
#include "IWebFiltering.h"

namespace kxbench {

// `count` keywords split over `roles` in equal runs, the k-th of each
// hundred on category k of `categories` (modulo their number), every other one an expression ("word<n>", ".*w[aeiou]rd<n>.*":
// nothing a benchmark URL contains). Nothing is checked in.
inline void AddBenchKeywords(const std::vector<kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole>>& roles,
                             const std::vector<kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory>>& categories,
                             int count) {
  for (int n = 0; n < count; ++n) {
    const int k = n % 100;
    const std::size_t role = static_cast<std::size_t>(n) * roles.size() / static_cast<std::size_t>(count);
    auto keyword = kstr::PolicyBroker::MXE::AddKeyword(*roles[role],
                                                       categories[static_cast<std::size_t>(k) % categories.size()].get());
    keyword->AddKeyword(k % 2 ? "word" + std::to_string(n) : ".*w[aeiou]rd" + std::to_string(n) + ".*");
  }
}

// Every category of the view.
inline std::vector<kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory>> BenchCategories(kstr::PolicyBroker::IView& view) {
  std::vector<kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory>> categories;
  for (auto it = view.GetAllObjects<kstr::PolicyBroker::MXE::ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
    categories.push_back(it.Current());
  }
  return categories;
}

}  // namespace kxbench

#endif
