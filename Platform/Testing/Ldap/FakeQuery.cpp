/*
 * Puts a scripted query in place of the real LDAP one by installing a factory for as long as the
 * directory object lives. Each query made by the factory holds a reference to that object, logs
 * its binds and searches there and takes its answers from there, all under the object's one mutex.
 * Tests script answers first, run the code under test, then read the logs. A query must not be
 * used after its directory is gone.
 */
#include "FakeQuery.h"

#include <ldap.h>

namespace kxtest {

using kstr::AuthHelper::LDAPSourceInfo;
using kstr::AuthHelper::QueryCallback;
using kstr::AuthHelper::stringlist_t;
using kstr::AuthHelper::Utf8StringVector_t;

class FakeDirectory::FakeQuery : public Query {
 public:
  // Keeps its own clone of the source, so the caller's may go away.
  FakeQuery(FakeDirectory& owner, const LDAPSourceInfo& source) : m_owner(owner), m_source(source.Clone()) {}

  bool Connect() override {
    // Repeated calls on a connected query add no second bind to the log.
    if (m_bConnected) return true;
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    // Logged before the scripted exception, so failed attempts show up in Binds() too. Of the
    // password just the length is kept.
    m_owner.m_binds.push_back({m_source->m_Con.m_Url, m_source->m_Con.m_AdminCred.m_UserName,
                               m_source->m_Con.m_AdminCred.m_Password.size(), m_source->m_Features});
    if (m_owner.m_bindThrow) throw QueryException(m_owner.m_bindThrow->first, m_owner.m_bindThrow->second, "bind");
    m_bConnected = true;
    return true;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    ++m_owner.m_disconnects;
    m_bConnected = false;
  }
  // The search overloads differ only in what they log: an argument the caller cannot give is
  // recorded as an empty attribute list or a limit of 0.
  long GetDNRecords(const std::string& context, const std::string& filter, stringlist_t& result,
                    QueryCallback* callback) override {
    return Answer(context, {}, filter, 0, 0, result, callback);
  }
  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                stringlist_t& records, QueryCallback* callback) override {
    return Answer(context, attributes, filter, 0, 0, records, callback);
  }
  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                long timeLimit, stringlist_t& records, QueryCallback* callback) override {
    return Answer(context, attributes, filter, timeLimit, 0, records, callback);
  }
  long DoSearch(const std::string& context, const Utf8StringVector_t& attributes, const std::string& filter,
                long timeLimit, long sizeLimit, stringlist_t& records) override {
    return Answer(context, attributes, filter, timeLimit, sizeLimit, records, nullptr);
  }
  long DoSearchSimple(const std::string& base, const Utf8StringVector_t& attributes, const std::string& filter,
                      stringlist_t& records) override {
    return Answer(base, attributes, filter, 0, 0, records, nullptr);
  }
  void NormalizeContext(const std::string& dn, std::string& normalized) override {
    m_real->NormalizeContext(dn, normalized);
  }
  void ExplodeContext(const std::string& dn, Utf8StringVector_t& parts) override { m_real->ExplodeContext(dn, parts); }

 private:
  // Logs the search, then throws or appends the scripted items. A scripted exception wins over
  // items for the same key, and leaves records untouched and the callback uncalled.
  long Answer(const std::string& base, const Utf8StringVector_t& attributes, const std::string& filter, long timeLimit,
              long sizeLimit, stringlist_t& records, QueryCallback* callback) {
    std::vector<std::string> items;
    {
      // The lock ends before the callback runs. The mutex is not recursive, so a callback that
      // starts another search would otherwise deadlock.
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      m_owner.m_searches.push_back({base, filter, m_eLevel, attributes, timeLimit, sizeLimit});
      const Key key{base, filter, m_eLevel};
      auto t = m_owner.m_throws.find(key);
      if (t != m_owner.m_throws.end()) throw QueryException(t->second.first, t->second.second, "scripted");
      auto i = m_owner.m_items.find(key);
      // Copied rather than moved out, so the same search can be answered again.
      if (i != m_owner.m_items.end()) items = i->second;
    }
    long entries = 0;
    for (std::string& item : items) {
      // The result counts entries, not items: a list with two "dn" attribute items returns 2
      // however many values surround them.
      if (Query::IsAttribute(item) && Query::GetValue(item) == "dn") ++entries;
      records.push_back(std::move(item));
    }
    if (callback) callback->Notify(records);
    return entries;
  }

  FakeDirectory& m_owner;
  // Has to be declared before m_real, whose initializer dereferences it.
  std::unique_ptr<LDAPSourceInfo> m_source;
  // libldap's parser for the DN utilities.
  kstr::owning_ptr<Query> m_real = Query::CreateLibraryQuery(*m_source);
};

FakeDirectory::FakeDirectory() {
  // The lambda captures this, which is why the destructor has to take the factory out again.
  Query::SetFactory([this](const LDAPSourceInfo& source) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_created.push_back(source.m_Features);
    }
    return kstr::owning_ptr<Query>(new FakeQuery(*this, source));
  });
}

FakeDirectory::~FakeDirectory() { Query::SetFactory(nullptr); }

void FakeDirectory::Script(const std::string& base, const std::string& filter, Query::QueryLevel level,
                           std::vector<std::string> items) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces an earlier script for the key. Base and filter are compared as exact strings, so a
  // filter that differs only in case finds nothing and yields an empty answer.
  m_items[Key{base, filter, level}] = std::move(items);
}

void FakeDirectory::ScriptThrow(const std::string& base, const std::string& filter, Query::QueryLevel level,
                                QueryException::Type type, int code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_throws[Key{base, filter, level}] = {type, code};
}

// Stays in force for later Connect calls; a query that is already connected does not notice it.
void FakeDirectory::ScriptBindThrow(QueryException::Type type, int code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bindThrow = std::make_pair(type, code);
}

// The log getters return copies made under the lock, so a test can walk them while other threads
// add to the logs.
std::vector<FakeDirectory::Bind> FakeDirectory::Binds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_binds;
}

std::vector<FakeDirectory::Search> FakeDirectory::Searches() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_searches;
}

std::vector<unsigned> FakeDirectory::CreatedFeatures() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_created;
}

int FakeDirectory::Disconnects() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_disconnects;
}

}  // namespace kxtest
