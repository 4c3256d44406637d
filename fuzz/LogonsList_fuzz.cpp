// The API server's list of broker logons that write commits
// ("RuleDesk.logons") as a start finds it. Only whole lines of the file
// that are logon keys are read, in their order; a damaged list is moved
// aside and written anew with what could be read, so a second read finds
// the same and nothing to move; a key added and removed again leaves the
// list as it was.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "TransactionJournal.h"

namespace {

void PutLogons(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  kxfuzz::Check(f != nullptr, "cannot write the logons list");
  kxfuzz::Check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the logons list");
  std::fclose(f);
}

// Removes the lists moved aside; how many there were.
int RemoveAside(const std::string& dir) {
  int n = 1;
  while (unlink((dir + "RuleDesk.damaged.logons." + std::to_string(n)).c_str()) == 0) ++n;
  return n - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = kxfuzz::ScratchDir() + "/";
  const std::string text(reinterpret_cast<const char*>(data), size);
  PutLogons(dir + "RuleDesk.logons", data, size);
  TransactionJournal journal(dir);

  const std::vector<std::string> logons = journal.Logons();
  // Each entry a whole line of the file, in the file's order.
  std::size_t at = 0;
  for (const std::string& key : logons) {
    kxfuzz::Check(!key.empty() && key.size() <= 400, "an entry of no key's length");
    for (char c : key) kxfuzz::Check(c > ' ' && c < 0x7F, "an entry with a byte no key has");
    for (;;) {
      const std::size_t eol = text.find('\n', at);
      kxfuzz::Check(eol != std::string::npos, "an entry that is no whole line of the file");
      const bool same = text.compare(at, eol - at, key) == 0;
      at = eol + 1;
      if (same) break;
    }
  }
  const int aside = RemoveAside(dir);
  kxfuzz::Check(aside <= 1, "a list moved aside more than once");
  kxfuzz::Check(journal.Logons() == logons, "a second read differs from the first");
  kxfuzz::Check(RemoveAside(dir) == 0, "a list written anew is moved aside again");

  const std::string added = "127.0.0.1:1/fuzz-added";
  bool had = false;
  for (const std::string& key : logons) had = had || key == added;
  if (!had) {
    journal.AddLogon(added);
    std::vector<std::string> more = logons;
    more.push_back(added);
    kxfuzz::Check(journal.Logons() == more, "an added key is not read back after the others");
    journal.RemoveLogon(added);
    kxfuzz::Check(journal.Logons() == logons, "a key added and removed changed the list");
  }
  kxfuzz::Check(RemoveAside(dir) == 0, "a change moved the list aside");
  unlink((dir + "RuleDesk.logons").c_str());
  return 0;
}
