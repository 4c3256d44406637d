// The API server's record of a commit's check-in ("RuleDesk.checkin.<id>")
// as a later attempt finds it: the input as it stands, and the input ended
// with the line the journal writes last (its counts and CRC-32), so the
// records before it are reached too. A record read must lie within the
// file (its result texts cannot hold more than the file does), read back
// equal once written again, and no longer read once cut before its last
// line; one that cannot be read is moved aside, so the next attempt finds
// none.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "KxCRC.h"
#include "TransactionJournal.h"

namespace {

void PutCheckin(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  kxfuzz::Check(f != nullptr, "cannot write the check-in record");
  kxfuzz::Check(text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size(),
                "cannot write the check-in record");
  std::fclose(f);
}

// `body` and an end line counting its lines that start "change ", "digest "
// and "result " (a result's text may hold such lines: then it does not read).
std::string Sealed(const std::string& body) {
  std::size_t counts[3] = {0, 0, 0};
  const char* const words[3] = {"change ", "digest ", "result "};
  for (std::size_t at = 0; at < body.size();) {
    for (int w = 0; w < 3; ++w) counts[w] += body.compare(at, 7, words[w]) == 0 ? 1 : 0;
    const std::size_t eol = body.find('\n', at);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(KxCRC::Crc32Buffer(body.data(), body.size())));
  return body + "end " + std::to_string(counts[0]) + " " + std::to_string(counts[1]) + " " +
         std::to_string(counts[2]) + " " + sum + "\n";
}

void ReadBack(const std::string& dir, const std::string& text) {
  PutCheckin(dir + "RuleDesk.checkin.input", text);
  TransactionJournal journal(dir);
  TransactionJournal::Checkin read;
  if (journal.ReadCheckin("input", read)) {
    std::size_t texts = 0;
    for (const auto& result : read.results) texts += result.second.size();
    kxfuzz::Check(texts <= text.size(), "result texts read past the end of the record");
    journal.WriteCheckin("again", read);
    TransactionJournal::Checkin back;
    kxfuzz::Check(journal.ReadCheckin("again", back), "a record written is not read back");
    kxfuzz::Check(back.after == read.after && back.changes == read.changes && back.digests == read.digests &&
                      back.results == read.results,
                  "a record written reads back different");
    journal.RemoveCheckin("again");
    kxfuzz::Check(!journal.ReadCheckin("again", back), "a removed record is still read");
    journal.RemoveCheckin("input");
    // Its end line gone, the rest is damaged.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    PutCheckin(dir + "RuleDesk.checkin.input", last == std::string::npos ? std::string() : text.substr(0, last + 1));
    kxfuzz::Check(!journal.ReadCheckin("input", back), "a record cut before its last line reads as whole");
  }
  kxfuzz::Check(access((dir + "RuleDesk.checkin.input").c_str(), F_OK) != 0, "a damaged record was left in place");
  kxfuzz::Check(unlink((dir + "RuleDesk.damaged.checkin.input").c_str()) == 0, "a damaged record was not kept aside");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = kxfuzz::ScratchDir() + "/";
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadBack(dir, text);
  ReadBack(dir, Sealed(text));
  return 0;
}
