#ifndef KXPEERS_CATENGINESIM_H
#define KXPEERS_CATENGINESIM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <vector>

#include "KxLoopbackListener.h"

struct KxCustomDb_;

namespace kxpeers {

// The categories the simulated engine gives a URL.
//
// JSON form: an object whose names are hosts or URL prefixes and whose
// values are lists of {"category", "reason", "pri"} objects:
//   {"bad.example": [{"category": 9, "reason": 3, "pri": 1}],
//    "http://x.example/dl/": [{"category": 12}]}
// A host key matches the URL's host (case-insensitive); otherwise the
// longest key that begins the URL matches. No match gives category 153.
class CatEngineTable {
 public:
  struct Entry {
    unsigned category = 0;
    unsigned reason = 0;
    unsigned pri = 0;
  };

  // Throws std::runtime_error on invalid JSON or a malformed entry.
  static CatEngineTable FromJson(const std::string& text);

  void Add(const std::string& key, std::vector<Entry> entries);
  // The LKUP category line for `url`, e.g. "category=9,reason=3,pri=1,0".
  std::string CategoryLine(std::string_view url) const;
  // As CategoryLine, but "" when no key matches.
  std::string MatchedLine(std::string_view url) const;

 private:
  std::map<std::string, std::vector<Entry>> m_entries;
};

// The custom category database the simulated engine answers from first,
// read with liburldb's custom-database reader. Load replaces the current
// database only when the new file loads whole; otherwise the previous one
// keeps answering. Thread-safe.
//
// liburldb keeps the address ranges of the current custom database in one
// process-wide map: two loaded databases in one process share the ranges of
// the one loaded last.
class CatEngineCustomDb {
 public:
  CatEngineCustomDb() = default;
  ~CatEngineCustomDb();
  CatEngineCustomDb(const CatEngineCustomDb&) = delete;
  CatEngineCustomDb& operator=(const CatEngineCustomDb&) = delete;

  // "ok", or the state that names why the file was not loaded.
  std::string Load(const std::string& path);
  // The entries "category=<n>,reason=<reason>,pri=0,0" for the URL's host,
  // host and path, and `ip`'s ranges, joined with ";"; "" when none (or
  // nothing is loaded).
  std::string CategoryLine(std::string_view url, const std::string& ip) const;

 private:
  mutable std::mutex m_lock;
  KxCustomDb_* m_db = nullptr;  // owned; guarded by m_lock
};

// Answers one request given as its lines (sequence, command, fields), without
// the closing empty line. The reply ends with "\r\n\r\n". CLOAD loads into
// `custom` (refused without one); LKUP answers from `custom` first.
std::string AnswerCatEngineRequest(const CatEngineTable& table, const std::vector<std::string>& lines,
                                   CatEngineCustomDb* custom = nullptr);

// A stand-in for the categorisation-engine daemon: TCP on a loopback address
// with the line protocol, several requests per connection. A zero byte
// between requests is skipped; a line longer than kMaxLine closes the
// connection. CLOAD loads a custom database file; LOAD only checks that the
// master database file can be read. Serves on a thread of its own from
// construction until destruction.
class CatEngineSim {
 public:
  static constexpr std::size_t kMaxLine = 131072;

  // Port 0 picks a free port. Throws std::runtime_error when it can't listen.
  CatEngineSim(CatEngineTable table, std::uint16_t port, const std::string& address = "127.0.0.1");
  ~CatEngineSim();
  CatEngineSim(const CatEngineSim&) = delete;
  CatEngineSim& operator=(const CatEngineSim&) = delete;

  std::uint16_t port() const { return m_listener.port(); }

 private:
  class Session;

  const CatEngineTable m_table;
  CatEngineCustomDb m_custom;
  KxLoopbackListener m_listener;  // last: stops before the table goes
};

}  // namespace kxpeers

#endif
