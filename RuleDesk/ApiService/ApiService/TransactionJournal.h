#ifndef RULEDESK_TRANSACTIONJOURNAL_H
#define RULEDESK_TRANSACTIONJOURNAL_H

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ApiDefinitions.h"

// What must outlive the process between a client's word and the broker's:
// - a committed transaction's requests (type and JSON body, in order), from
//   before the commit is acknowledged until the broker has applied it, so a
//   restart replays what a stop cut off;
// - the transaction ids registered with the broker, so a restart releases
//   the one a killed run left holding every writer off.
// Files in `directory`: "RuleDesk.commit.<id>" per committed transaction,
// "RuleDesk.txids" for the ids; all owner-only, each written whole (a
// temporary file, synced, renamed, the directory synced).
//
// Threads: any; the id list is changed under a lock. Failures raise
// KxFileException (the caller answers with an error, nothing is half-written).
class TransactionJournal {
 public:
  typedef std::vector<std::pair<ApiDefinitions::eREQUEST_TYPES_t, std::string>> Requests_t;
  struct Commit {
    std::string id;
    Requests_t requests;
  };

  // `directory` ends with a path separator or is empty (the working directory).
  explicit TransactionJournal(std::string directory);

  void WriteCommit(const std::string& id, const Requests_t& requests);
  // Once the broker has the transaction. Never raises (logs nothing).
  void RemoveCommit(const std::string& id) noexcept;
  // Every journaled commit, oldest first; unreadable files are skipped.
  std::vector<Commit> Commits() const;

  void AddRegisteredId(const std::string& id);
  void RemoveRegisteredId(const std::string& id);
  // The ids left by an earlier run; the list is emptied.
  std::vector<std::string> TakeRegisteredIds();

 private:
  std::string CommitPath(const std::string& id) const;
  void WriteIds(const std::vector<std::string>& ids);
  std::vector<std::string> ReadIds() const;

  const std::string m_directory;
  std::mutex m_idsLock;
};

#endif
