#ifndef RULEDESK_TRANSACTIONJOURNAL_H
#define RULEDESK_TRANSACTIONJOURNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ApiDefinitions.h"
#include "KxLogger.h"

// What must outlive the process between a client's word and the broker's:
// - a committed transaction's requests (type and JSON body, in order), from
//   before the commit is acknowledged until the broker has applied it, so a
//   restart replays what a stop cut off;
// - the transaction ids registered with the broker, so a restart releases
//   the one a killed run left holding every writer off;
// - the keys of the broker logons that write commits, from before they
//   check anything out until they have ended, so a restart ends the one a
//   killed run left holding its check-outs.
// Files in `directory`: "RuleDesk.commit.<id>" per committed transaction
// (a first line "seq <n>" gives the replay order; files written before it
// had one come first), "RuleDesk.txids" and "RuleDesk.logons" for the
// lists; all owner-only, each written whole (a temporary file, synced,
// renamed, the directory synced). A commit file that cannot be read is
// logged and moved aside to "RuleDesk.damaged.<id>". A list file that is
// damaged (a line that is no entry, a last line cut short) or cannot be
// read is logged and moved aside to "RuleDesk.damaged.<list>.<n>" (n from
// 1); the entries that could be read are written anew, never dropped.
//
// Threads and processes: any; each list is read, changed and rewritten
// under its lock in this process and an flock on "<list file>.lock"
// across processes. Failures raise KxFileException (the caller answers with
// an error, nothing is half-written).
class TransactionJournal {
 public:
  typedef std::vector<std::pair<ApiDefinitions::eREQUEST_TYPES_t, std::string>> Requests_t;
  struct Commit {
    std::string id;
    Requests_t requests;
  };

  // `directory` ends with a path separator or is empty (the working directory).
  explicit TransactionJournal(std::string directory);

  // At start, before any other call: removes the temporary files a crash
  // left and takes the next sequence number from the commits found.
  // Failures are logged only.
  void Open();

  void WriteCommit(const std::string& id, const Requests_t& requests);
  // Once the broker has the transaction. Never raises; a failure is logged.
  void RemoveCommit(const std::string& id) noexcept;
  // Every journaled commit, in the order written; damaged files are logged
  // and moved aside.
  std::vector<Commit> Commits() const;

  void AddRegisteredId(const std::string& id);
  void RemoveRegisteredId(const std::string& id);
  // The ids recorded and not yet removed.
  std::vector<std::string> RegisteredIds() const;

  void AddLogon(const std::string& key);
  void RemoveLogon(const std::string& key);
  // The logons recorded and not yet removed.
  std::vector<std::string> Logons() const;

 private:
  class ListLock;
  struct List {
    const char* file;
    bool (*valid)(const std::string&);
    mutable std::mutex lock;
  };
  std::string CommitPath(const std::string& id) const;
  void Add(List& list, const std::string& entry);
  void Remove(List& list, const std::string& entry);
  // The caller holds the list's locks (ListLock).
  void Write(const List& list, const std::vector<std::string>& entries) const;
  std::vector<std::string> Read(const List& list) const;
  std::vector<std::string> ReadLocked(const List& list) const;
  void MoveListAside(const List& list, const std::string& why) const;
  void MoveAside(const std::string& name, const std::string& id, const std::string& why) const;

  const std::string m_directory;
  std::atomic<std::uint64_t> m_nextSequence{1};
  List m_ids;
  List m_logons;
  kstr::diag::KxLogger m_logger{"RuleDesk.TransactionJournal"};
};

#endif
