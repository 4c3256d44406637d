#include "TransactionJournal.h"

#include <gtest/gtest.h>

#include <string>

#include "TempCwd.h"

namespace {

TEST(TransactionJournalTest, ACommitReadsBackAsWritten) {
  kxtest::TempCwd dir;
  TransactionJournal journal(dir.path() + "/");
  const TransactionJournal::Requests_t requests = {{ApiDefinitions::ADD_CATEGORIES, "{\"a\":\n1}"},
                                                   {ApiDefinitions::DELETE_URLS_IPS, ""}};
  journal.WriteCommit("{1234-abcd}", requests);
  const std::vector<TransactionJournal::Commit> commits = journal.Commits();
  ASSERT_EQ(1u, commits.size());
  EXPECT_EQ("{1234-abcd}", commits[0].id);
  EXPECT_EQ(requests, commits[0].requests);
}

// A damaged commit file is skipped whole: no request of it is replayed.
TEST(TransactionJournalTest, DamagedCommitFilesAreSkipped) {
  const char* const damaged[] = {
      "0 5\nabc\n",            // the body runs past the end
      "0 3\nabc",              // the body's "\n" is missing
      "0 -1\n0 1\nx\n",  // a negative length (read as the largest) over a record
      "0 x\nabc\n",            // no length
      "0 3",                   // no end of the head line
  };
  for (const char* text : damaged) {
    kxtest::TempCwd dir;
    kxtest::WriteFile(dir.path() + "/RuleDesk.commit.id1", text);
    EXPECT_TRUE(TransactionJournal(dir.path() + "/").Commits().empty()) << text;
  }
}

}  // namespace
