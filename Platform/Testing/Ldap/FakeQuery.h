#ifndef KXTEST_FAKEQUERY_H
#define KXTEST_FAKEQUERY_H

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Query.h"

namespace kxtest {

// A scripted directory behind kstr::AuthHelper::Query::Create while it
// lives: searches answer the item list scripted for (base, filter, level)
// (none when nothing is scripted), or throw the QueryException scripted for
// it; binds succeed unless a bind exception is scripted, and are recorded.
// DN utilities fall through to libldap's parser. Thread-safe.
class FakeDirectory {
 public:
  typedef kstr::AuthHelper::Query Query;
  typedef kstr::AuthHelper::QueryException QueryException;

  struct Bind {
    std::string url;
    std::string user;
    std::size_t passwordLength;
    unsigned features;
  };
  struct Search {
    std::string base;
    std::string filter;
    Query::QueryLevel level;
    std::vector<std::string> attributes;
    long timeLimit;
    long sizeLimit;
  };

  FakeDirectory();
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  void Script(const std::string& base, const std::string& filter, Query::QueryLevel level,
              std::vector<std::string> items);
  void ScriptThrow(const std::string& base, const std::string& filter, Query::QueryLevel level,
                   QueryException::Type type, int code);
  void ScriptBindThrow(QueryException::Type type, int code);

  std::vector<Bind> Binds() const;
  std::vector<Search> Searches() const;
  // Sources given to Create, in order.
  std::vector<unsigned> CreatedFeatures() const;
  int Disconnects() const;

 private:
  class FakeQuery;
  typedef std::tuple<std::string, std::string, int> Key;

  mutable std::mutex m_mutex;
  std::map<Key, std::vector<std::string>> m_items;
  std::map<Key, std::pair<QueryException::Type, int>> m_throws;
  std::optional<std::pair<QueryException::Type, int>> m_bindThrow;
  std::vector<Bind> m_binds;
  std::vector<Search> m_searches;
  std::vector<unsigned> m_created;
  int m_disconnects = 0;
};

}  // namespace kxtest

#endif
