#ifndef KSTR_POLICYDB_SQLITETESTSUPPORT_H
#define KSTR_POLICYDB_SQLITETESTSUPPORT_H

// For tests of SQLite stores in WAL mode.

#include <cstdint>
#include <string>

#include "SqliteConnection.h"
#include "SqlStatement.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

struct OutsideCheckpoint {
  std::int64_t logFrames = -1;
  std::int64_t moved = -1;
};

// A PASSIVE checkpoint of the store at `path` asked by a connection of its
// own, as an operator's sqlite3 would. It first writes a row to a table of
// its own, so the log holds frames past any snapshot another connection
// (in this process or another) may be keeping: all frames are moved only
// when no connection keeps a read open.
inline OutsideCheckpoint CheckpointFromOutside(const std::string& path) {
  SqliteConnection outside(path);
  outside.Execute("CREATE TABLE IF NOT EXISTS outside_probe(v INTEGER)");
  outside.Execute("INSERT INTO outside_probe(v) VALUES(1)");
  SqlQuery q = outside.Query("PRAGMA wal_checkpoint(PASSIVE)");
  OutsideCheckpoint out;
  if (q.Step()) {
    out.logFrames = q.Int(1);
    out.moved = q.Int(2);
  }
  return out;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
