#ifndef KXPEERS_CATENGINESIM_H
#define KXPEERS_CATENGINESIM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "KxLoopbackListener.h"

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

 private:
  std::map<std::string, std::vector<Entry>> m_entries;
};

// Answers one request given as its lines (sequence, command, fields), without
// the closing empty line. The reply ends with "\r\n\r\n".
std::string AnswerCatEngineRequest(const CatEngineTable& table, const std::vector<std::string>& lines);

// A stand-in for the categorisation-engine daemon: TCP on 127.0.0.1 with the
// line protocol, several requests per connection. A zero byte between
// requests is skipped; a line longer than kMaxLine closes the connection.
// Serves on a thread of its own from construction until destruction.
class CatEngineSim {
 public:
  static constexpr std::size_t kMaxLine = 131072;

  // Port 0 picks a free port. Throws std::runtime_error when it can't listen.
  CatEngineSim(CatEngineTable table, std::uint16_t port);
  ~CatEngineSim();
  CatEngineSim(const CatEngineSim&) = delete;
  CatEngineSim& operator=(const CatEngineSim&) = delete;

  std::uint16_t port() const { return m_listener.port(); }

 private:
  class Session;

  const CatEngineTable m_table;
  KxLoopbackListener m_listener;  // last: stops before the table goes
};

}  // namespace kxpeers

#endif
