// masterdbgen: writes a version-7 master database for tests and benchmarks.
//   masterdbgen [--encrypt] [--seed S] (--json DESCRIPTION.json | --synthetic N) -o OUTPUT
// --encrypt enciphers the file under the configured database key (the key
// file named by KX_DB_KEY_FILE, else the default key).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "KxMasterDbBuilder.h"
#include "KxMasterDbDescription.h"

namespace {

int Usage() {
  std::cerr << "usage: masterdbgen [--encrypt] [--seed S] (--json FILE | --synthetic N) -o OUTPUT\n";
  return 2;
}

bool ParseCount(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(text);
  } catch (...) {
    return false;
  }
  return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  bool encrypt = false;
  std::string json, output;
  unsigned long long synthetic = 0, seed = 1;
  bool haveSynthetic = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--encrypt") {
      encrypt = true;
    } else if (a == "--json") {
      const char* v = next();
      if (!v) return Usage();
      json = v;
    } else if (a == "--synthetic") {
      const char* v = next();
      if (!v || !ParseCount(v, 50000000ull, synthetic)) return Usage();
      haveSynthetic = true;
    } else if (a == "--seed") {
      const char* v = next();
      if (!v || !ParseCount(v, 0xFFFFFFFFull, seed)) return Usage();
    } else if (a == "-o") {
      const char* v = next();
      if (!v) return Usage();
      output = v;
    } else {
      return Usage();
    }
  }
  if (output.empty() || json.empty() == !haveSynthetic) return Usage();
  try {
    const auto start = std::chrono::steady_clock::now();
    kxdbgen::KxMasterDbBuilder builder;
    if (!json.empty()) {
      std::ifstream in(json, std::ios::binary);
      if (!in) {
        std::cerr << "masterdbgen: cannot read " << json << "\n";
        return 1;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      kxdbgen::LoadDescription(text, builder);
    } else {
      kxdbgen::DbInfo info;
      info.version = 1;
      builder.SetInfo(info);
      kxdbgen::AddSyntheticSites(builder, static_cast<std::uint32_t>(synthetic), static_cast<std::uint32_t>(seed));
    }
    builder.Write(output, encrypt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << "masterdbgen: wrote " << output << " (" << builder.SiteCount(295) + builder.SiteCount(305)
              << " sites) in " << seconds << " s\n";
  } catch (const std::exception& e) {
    std::cerr << "masterdbgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
