// The API server's commit journal as it finds it at start: one commit file
// and the registered-id file, both holding the input. What Commits() reads
// must lie within the file (no request reaches past its end or overlaps
// another), and a commit written again from what was read must read back equal.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "TransactionJournal.h"

namespace {

void Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  kxfuzz::Check(f != nullptr, "cannot write the journal file");
  kxfuzz::Check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the journal file");
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = kxfuzz::ScratchDir() + "/";
  Put(dir + "RuleDesk.commit.input", data, size);
  Put(dir + "RuleDesk.txids", data, size);
  TransactionJournal journal(dir);

  const std::vector<TransactionJournal::Commit> commits = journal.Commits();
  kxfuzz::Check(commits.size() <= 1, "a commit read that is not in the directory");
  if (!commits.empty()) {
    // Each request takes its body, its "\n" and a head of 4 bytes or more
    // ("0 0\n"): more than the file holds means requests were read twice.
    std::size_t least = 0;
    for (const auto& request : commits[0].requests) least += request.second.size() + 5;
    kxfuzz::Check(least <= size, "requests read past the end of the commit file");
    journal.WriteCommit("again", commits[0].requests);
    std::vector<TransactionJournal::Commit> back = journal.Commits();
    kxfuzz::Check(back.size() == 2, "a commit written is not read back");
    const auto& again = back[0].id == "again" ? back[0] : back[1];
    kxfuzz::Check(again.requests == commits[0].requests, "a commit written reads back different");
    journal.RemoveCommit("again");
  }
  for (const std::string& id : journal.RegisteredIds()) {
    kxfuzz::Check(!id.empty() && id.find('/') == std::string::npos && id != "..", "an id that leaves the directory");
  }
  unlink((dir + "RuleDesk.commit.input").c_str());
  unlink((dir + "RuleDesk.txids").c_str());
  // A damaged list is moved aside under the next free number.
  for (int n = 1; unlink((dir + "RuleDesk.damaged.txids." + std::to_string(n)).c_str()) == 0; ++n) {
  }
  return 0;
}
