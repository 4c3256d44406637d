// The API server's record of a commit's check-in ("RuleDesk.checkin.<id>")
// as a later attempt finds it. A record read must lie within the file (its
// result texts cannot hold more than the file does) and read back equal
// once written again; one that cannot be read is moved aside, so the next
// attempt finds none.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "TransactionJournal.h"

namespace {

void PutCheckin(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  kxfuzz::Check(f != nullptr, "cannot write the check-in record");
  kxfuzz::Check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the check-in record");
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = kxfuzz::ScratchDir() + "/";
  PutCheckin(dir + "RuleDesk.checkin.input", data, size);
  TransactionJournal journal(dir);

  TransactionJournal::Checkin read;
  if (journal.ReadCheckin("input", read)) {
    std::size_t texts = 0;
    for (const auto& result : read.results) texts += result.second.size();
    kxfuzz::Check(texts <= size, "result texts read past the end of the record");
    journal.WriteCheckin("again", read);
    TransactionJournal::Checkin back;
    kxfuzz::Check(journal.ReadCheckin("again", back), "a record written is not read back");
    kxfuzz::Check(back.after == read.after && back.changes == read.changes && back.results == read.results,
                  "a record written reads back different");
    journal.RemoveCheckin("again");
    kxfuzz::Check(!journal.ReadCheckin("again", back), "a removed record is still read");
    journal.RemoveCheckin("input");
  } else {
    kxfuzz::Check(access((dir + "RuleDesk.checkin.input").c_str(), F_OK) != 0, "a damaged record was left in place");
    kxfuzz::Check(unlink((dir + "RuleDesk.damaged.checkin.input").c_str()) == 0, "a damaged record was not kept aside");
  }
  return 0;
}
