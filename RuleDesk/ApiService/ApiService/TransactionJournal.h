#ifndef RULEDESK_TRANSACTIONJOURNAL_H
#define RULEDESK_TRANSACTIONJOURNAL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ApiDefinitions.h"
#include "KxException.h"
#include "KxLogger.h"
#include "KxOutage.h"

// What must outlive the process between a client's word and the broker's:
// - a committed transaction's requests (type and JSON body, in order), from
//   before the commit is acknowledged until the broker has applied it, so a
//   restart replays what a stop cut off;
// - the transaction ids registered with the broker, so a restart releases
//   the one a killed run left holding every writer off;
// - the keys of the broker logons that write commits, from before they
//   check anything out until they have ended, so a restart ends the one a
//   killed run left holding its check-outs.
// - a commit's check-in as its last attempt was about to make it, from
//   just before that check-in until the commit is removed, so a later
//   attempt can tell whether the broker has it (the answer lost with a kill
//   or a broken connection) and what its commands reported;
// Files in `directory`: "RuleDesk.commit.<id>" per committed transaction
// (a first line "seq <n>" gives the replay order; files written before it
// had one come first), "RuleDesk.checkin.<id>" beside it while its check-in
// is under way (ended by a line of its counts and CRC-32: one without it,
// cut short or of an earlier version, is damaged), "RuleDesk.txids" and
// "RuleDesk.logons" for the
// lists; all owner-only, each written whole (a temporary file, synced,
// renamed, the directory synced). A commit file that cannot be read is
// logged and moved aside to "RuleDesk.damaged.<id>", a check-in record to
// "RuleDesk.damaged.checkin.<id>". A list file that is damaged (a line that
// is no entry, a last line cut short) or cannot be read is logged and moved
// aside to "RuleDesk.damaged.<list>.<n>" (n from 1); the entries that could
// be read are written anew, never dropped.
//
// Threads and processes: any; each list is read, changed and rewritten
// under its lock in this process and an flock on "<list file>.lock"
// across processes. Failures raise KxFileException (the caller answers with
// an error, nothing is half-written).
//
// A write the directory refuses (no space left on its device, or it cannot
// be written: read-only, immutable, gone, a failing disk) raises Unwritable,
// whose text names the cause and the directory. Such failures, whoever meets
// them, are told through one record: the first of an episode and then one a
// minute in the log, and the first write that succeeds after a told one;
// the callers pass them on at debug level.
class TransactionJournal {
 public:
  class Unwritable : public KxFileException {
   public:
    using KxFileException::KxFileException;
  };

  typedef std::vector<std::pair<ApiDefinitions::eREQUEST_TYPES_t, std::string>> Requests_t;
  struct Commit {
    std::string id;
    Requests_t requests;
  };

  // A check-in about to be made: the newest broker change record known
  // before it, one (operation, object type, object id) per record it will
  // commit, what it writes for each object it edits (a digest of the stored
  // properties: another writer's edit of the same objects makes the same
  // records), and each command's error code and result text. A record
  // written before digests were kept has none.
  struct Checkin {
    struct Change {
      std::uint32_t op;
      std::uint32_t type;
      std::uint32_t object;
      bool operator<(const Change& o) const {
        return op != o.op ? op < o.op : type != o.type ? type < o.type : object < o.object;
      }
      bool operator==(const Change& o) const { return op == o.op && type == o.type && object == o.object; }
    };
    struct Digest {
      std::uint32_t type;
      std::uint32_t object;
      std::string sha256;  // 64 lower-case hex digits
      bool operator==(const Digest& o) const { return type == o.type && object == o.object && sha256 == o.sha256; }
    };
    std::uint32_t after = 0;
    std::vector<Change> changes;
    std::vector<Digest> digests;  // one per edit record at most
    std::vector<std::pair<int, std::string>> results;
  };

  // `directory` ends with a path separator or is empty (the working directory).
  explicit TransactionJournal(std::string directory);

  // At start, before any other call: removes the temporary files a crash
  // left and takes the next sequence number from the commits found.
  // Failures are logged only.
  void Open();

  // A commit's record, in place and synced once this returns. A failure
  // leaves none (a record the folder refused to sync is taken back), save
  // one that can be neither synced nor removed: that one is kept, logged,
  // and counts as written (the next start replays it).
  void WriteCommit(const std::string& id, const Requests_t& requests);
  // Once the broker has the transaction (its check-in record goes too).
  // Never raises; a failure is logged.
  void RemoveCommit(const std::string& id) noexcept;
  // Before a commit's check-in; replaces the one of an earlier attempt.
  void WriteCheckin(const std::string& id, const Checkin& checkin);
  // The check-in recorded for a commit: false when there is none (a
  // damaged one is logged and moved aside).
  bool ReadCheckin(const std::string& id, Checkin& checkin) const;
  // Once an attempt's check-in is known not to have happened. Never raises.
  void RemoveCheckin(const std::string& id) noexcept;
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
  std::string CheckinPath(const std::string& id) const;
  void RemoveFile(const std::string& path, const std::string& id) const noexcept;
  void Add(List& list, const std::string& entry);
  void Remove(List& list, const std::string& entry);
  // The caller holds the list's locks (ListLock).
  void Write(const List& list, const std::vector<std::string>& entries) const;
  std::vector<std::string> Read(const List& list) const;
  std::vector<std::string> ReadLocked(const List& list) const;
  void MoveListAside(const List& list, const std::string& why) const;
  void MoveAside(const std::string& name, const std::string& id, const std::string& why,
                 const char* consequence) const;
  // Runs `write`, which returns whether it wrote: a refusal of the
  // directory (KxFileException with its error number) is told through the
  // record and leaves as Unwritable; a write ends an episode.
  void Written(const std::function<bool()>& write) const;
  // Tells a refused write through the record; returns what the caller raises.
  Unwritable Refused(const KxFileException& e) const;
  std::string Where() const;

  const std::string m_directory;
  std::atomic<std::uint64_t> m_nextSequence{1};
  List m_ids;
  List m_logons;
  // Writes the directory refused: the episode's telling.
  mutable KxOutage m_refusals{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::minutes(1)};
  kstr::diag::KxLogger m_logger{"RuleDesk.TransactionJournal"};
};

#endif
