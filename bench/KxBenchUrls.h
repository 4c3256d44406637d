// URL texts of the master database lookup benchmarks, shared by the
// filtering service's reader (database_bench) and liburldb's
// (urldb_lookup_bench) so both measure the same requests over a file that
// masterdbgen --synthetic wrote.
#ifndef KXBENCHURLS_H
#define KXBENCHURLS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kxbench {

enum UrlKind { kHostHit = 0, kParentWalk = 1, kPathBisect = 2, kMiss = 3 };

// 4096 URL texts of one kind over `sites` synthetic sites.
inline std::vector<std::string> BenchUrlTexts(UrlKind kind, std::uint32_t sites) {
  std::mt19937 rng(7 + kind);
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t s = rng() % sites;
    switch (kind) {
      case kHostHit:
        texts.push_back("http://www.site" + std::to_string(s) + ".example/");
        break;
      case kParentWalk:
        texts.push_back("http://a.b.site" + std::to_string(s) + ".example/");
        break;
      case kPathBisect: {
        const std::uint32_t site = rng() % 20;  // the first sites carry 100+ paths
        const std::uint32_t paths = 2000 / (site + 1);
        const std::uint32_t p = rng() % paths;
        texts.push_back("http://www.site" + std::to_string(site) + ".example/dir" + std::to_string(p % 7) + "/page" +
                        std::to_string(p) + ".html");
        break;
      }
      case kMiss:
        texts.push_back("http://nosuch" + std::to_string(s) + ".invalid/");
        break;
    }
  }
  return texts;
}

}  // namespace kxbench

#endif
