#ifndef KSTR_POLICYDB_SQLITETESTSUPPORT_H
#define KSTR_POLICYDB_SQLITETESTSUPPORT_H

// For tests of SQLite stores in WAL mode, and of damaged ones.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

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

// Overwrites every page of `table` in the store at `path`, as a failing
// disk would, leaving the file's header and its schema; returns the pages'
// numbers (none when the log could not be folded into the file first). A
// connection that keeps the store open (a running broker) meets the damage
// once its cache is dropped: the write of a row to a table of this
// function's own, after the damage, does that.
inline std::vector<std::int64_t> DamageTable(const std::string& path, const std::string& table) {
  std::vector<std::int64_t> pages;
  std::int64_t pageSize = 0;
  {
    SqliteConnection store(path);
    SqlQuery folded = store.Query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!folded.Step() || folded.Int(0) != 0) return pages;  // a reader held the log
  }
  {
    SqliteConnection store(path);
    SqlQuery size = store.Query("PRAGMA page_size");
    size.Step();
    pageSize = size.Int(0);
    SqlQuery q = store.Query("SELECT pageno FROM dbstat WHERE name = ? ORDER BY pageno");
    q.Bind(1, table);
    while (q.Step()) pages.push_back(q.Int(0));
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
    for (std::int64_t page : pages) {
      file.seekp((page - 1) * pageSize);
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }
  SqliteConnection outside(path);
  outside.Execute("CREATE TABLE IF NOT EXISTS outside_probe(v INTEGER)");
  outside.Execute("INSERT INTO outside_probe(v) VALUES(1)");
  return pages;
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
