/*
 * Answers a line-based categorisation protocol over TCP from a JSON table and an optional custom
 * database. A session gathers received bytes into lines, and the empty line that ends a request
 * hands them to AnswerCatEngineRequest, whose reply goes back on the same socket. A lookup asks
 * the custom database first and then the table. Sessions share both: the table is constant after
 * construction, and the custom database guards itself with a mutex because a load can replace it
 * between lookups.
 */
#include "CatEngineSim.h"

#include <arpa/inet.h>
#include <endian.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "liburldb.h"

namespace kxpeers {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view HostOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::size_t at = url.find_first_of("/?#");
  url = url.substr(0, at);
  std::size_t user = url.rfind('@');
  if (user != std::string_view::npos) url.remove_prefix(user + 1);
  return url.substr(0, url.find(':'));
}

// A missing member and an explicit null both read as null here: 0 when optional, an error when
// required. Negative and fractional numbers fail isUInt and throw.
unsigned Member(const Json::Value& v, const char* name, bool required) {
  const Json::Value& m = v[name];
  if (m.isNull() && !required) return 0;
  if (!m.isUInt()) throw std::runtime_error(std::string("table entry: \"") + name + "\" must be an unsigned number");
  return m.asUInt();
}

}  // namespace

CatEngineTable CatEngineTable::FromJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value doc;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors))
    throw std::runtime_error("table: " + errors);
  if (!doc.isObject()) throw std::runtime_error("table: not a JSON object");
  CatEngineTable table;
  for (const std::string& key : doc.getMemberNames()) {
    const Json::Value& list = doc[key];
    if (!list.isArray()) throw std::runtime_error("table: \"" + key + "\" must hold a list");
    std::vector<Entry> entries;
    for (const Json::Value& e : list) {
      if (!e.isObject()) throw std::runtime_error("table: \"" + key + "\" holds a non-object");
      entries.push_back(Entry{Member(e, "category", true), Member(e, "reason", false), Member(e, "pri", false)});
    }
    table.Add(key, std::move(entries));
  }
  return table;
}

// Replaces the entries of a key that is already present instead of adding to them.
void CatEngineTable::Add(const std::string& key, std::vector<Entry> entries) {
  m_entries[key] = std::move(entries);
}

// A key whose list is empty also ends up with the default line, since MatchedLine returns "" for
// it.
std::string CatEngineTable::CategoryLine(std::string_view url) const {
  std::string line = MatchedLine(url);
  return line.empty() ? "category=153,reason=0,pri=0,0" : line;
}

std::string CatEngineTable::MatchedLine(std::string_view url) const {
  const std::vector<Entry>* found = nullptr;
  std::string host = Lower(HostOf(url));
  std::size_t longest = 0;
  for (const auto& [key, entries] : m_entries) {
    if (Lower(key) == host) {
      found = &entries;
      break;
    }
    if (key.size() > longest && url.substr(0, key.size()) == key) {
      longest = key.size();
      found = &entries;
    }
  }
  if (!found || found->empty()) return std::string();
  std::ostringstream out;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const Entry& e = (*found)[i];
    out << (i ? ";" : "") << "category=" << e.category << ",reason=" << e.reason << ",pri=" << e.pri << ",0";
  }
  return out.str();
}

namespace {

// The value of the first "<name>=" field line.
std::string Field(const std::vector<std::string>& lines, const char* name) {
  // The search starts at index 2 because the sequence and the command take the first two lines.
  // The size test ensures that the character at `length` exists before it is compared with '='.
  const std::size_t length = std::strlen(name);
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (lines[i].size() > length && lines[i].compare(0, length, name) == 0 && lines[i][length] == '=')
      return lines[i].substr(length + 1);
  return std::string();
}

// The lookup's address: IPv4 in host order, IPv6 as two big-endian halves
// in host order; 0.0.0.0 when the text is no address.
KxCEIPAddress_ LookupAddress(const std::string& text) {
  KxCEIPAddress_ address{};
  address.ipSize = 1;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.ipAddress.u6_addr32[0] = ntohl(v4.s_addr);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    address.ipSize = 4;
    std::uint64_t halves[2];
    std::memcpy(halves, v6.s6_addr, sizeof halves);
    address.ipAddress.u6_addr64[0] = be64toh(halves[0]);
    address.ipAddress.u6_addr64[1] = be64toh(halves[1]);
  }
  return address;
}

struct CustomDbDeleter {
  void operator()(KxCustomDb_* db) const { KxCustomDbDestroy(db); }
};

}  // namespace

CatEngineCustomDb::~CatEngineCustomDb() { KxCustomDbDestroy(m_db); }

// The new database is built in a unique_ptr, so the early returns free it. The ranges and the
// pointer change under one lock, which keeps a lookup on this object from seeing the ranges of one
// file with the URLs of another.
std::string CatEngineCustomDb::Load(const std::string& path) {
  std::unique_ptr<KxCustomDb_, CustomDbDeleter> db(KxCustomDbInit(path.c_str()));
  if (!db) return "load failed";
  std::lock_guard<std::mutex> g(m_lock);
  // A failed load forgets its ranges; the current database keeps its own.
  if (KxCustomDbLoad(db.get()) != 0) return "load failed";
  SwapCustomIPMaps();
  KxCustomDbDestroy(m_db);
  m_db = db.release();
  return "ok";
}

std::string CatEngineCustomDb::CategoryLine(std::string_view url, const std::string& ip) const {
  // Scheme, host (lower case) and path without its leading '/' or anchor, as
  // the database keeps them.
  std::int32_t protocol = 2;  // http
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::string name = Lower(url.substr(0, scheme));
    protocol = name == "https" ? 130 : name == "ftp" ? 1 : 2;
  }
  std::string host = Lower(HostOf(url));
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t slash = rest.find('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  path = path.substr(0, path.find('#'));

  KxUrl6_ lookup{};
  lookup.ipAddress = LookupAddress(ip);
  lookup.protocol = protocol;
  // The lookup holds bare pointers into `host` and `path`, so both strings must stay alive and
  // unchanged until the lookup returns.
  lookup.pHostname = host.data();
  lookup.hostnameLen = static_cast<std::uint32_t>(host.size());
  lookup.pFilename = path.data();
  lookup.filenameLen = static_cast<std::uint32_t>(path.size());

  KxCategoryEx_t found[64] = {};
  std::uint32_t count = 0;
  std::lock_guard<std::mutex> g(m_lock);
  // At most 64 categories are taken. A failed lookup gives "" just as an empty result does, and
  // the caller then falls back to the table.
  if (m_db == nullptr || KxCustomDbLookup(m_db, &lookup, found, 64, &count) != 0) return std::string();
  std::ostringstream out;
  for (std::uint32_t i = 0; i < count; ++i)
    out << (i ? ";" : "") << "category=" << found[i].category << ",reason=" << found[i].reason << ",pri=0,0";
  return out.str();
}

std::string AnswerCatEngineRequest(const CatEngineTable& table, const std::vector<std::string>& lines,
                                   CatEngineCustomDb* custom) {
  std::string seq = lines.empty() ? std::string() : lines[0];
  std::string command = lines.size() > 1 ? lines[1] : std::string();
  std::string reply = seq + "\r\n";
  if (command == "LKUP") {
    const std::string url = Field(lines, "url");
    std::string line = custom ? custom->CategoryLine(url, Field(lines, "ip")) : std::string();
    if (line.empty()) {
      line = table.CategoryLine(url);
    } else {
      // MatchedLine rather than CategoryLine, so that the default category 153 isn't appended to a
      // custom answer when the table has no match.
      const std::string more = table.MatchedLine(url);
      if (!more.empty()) line += ";" + more;
    }
    return reply + "LKUP\r\n" + line + "\r\n\r\n";
  }
  if (command == "STAT") return reply + "status=ok\r\n\r\n";
  if (command == "CLOAD") {
    const std::string state = custom ? custom->Load(Field(lines, "file")) : std::string("not supported");
    return reply + "status=" + state + "\r\n\r\n";
  }
  if (command == "LOAD") {
    // The master database is not used: it only has to be readable.
    const std::string path = Field(lines, "file");
    // With the error_code overload a missing path gives false instead of throwing, and a directory
    // fails the regular-file test.
    std::error_code error;
    const bool readable = std::filesystem::is_regular_file(path, error) && std::ifstream(path).is_open();
    return reply + (readable ? "status=ok\r\n\r\n" : "status=load failed\r\n\r\n");
  }
  return reply + "status=unknown command\r\n\r\n";
}

class CatEngineSim::Session : public KxLoopbackListener::Session {
 public:
  Session(const CatEngineTable& table, CatEngineCustomDb& custom) : m_table(table), m_custom(custom) {}

  // One call may bring part of a request or several requests, so the loop runs until no complete
  // line is left and the remainder waits in m_pending. Returning false ends the connection.
  bool OnReadable(int fd) override {
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    m_pending.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      // The API server's client ends each request with a zero byte.
      if (m_lines.empty()) {
        std::size_t text = m_pending.find_first_not_of('\0');
        m_pending.erase(0, text == std::string::npos ? m_pending.size() : text);
      }
      // With kMaxLine at 131072, up to 131073 bytes may wait without a line end: the longest line
      // and its '\r'.
      std::size_t eol = m_pending.find("\r\n");
      // Room for the line and the carriage return of its end.
      if (eol == std::string::npos) return m_pending.size() <= kMaxLine + 1;
      if (eol > kMaxLine) return false;
      std::string line = m_pending.substr(0, eol);
      m_pending.erase(0, eol + 2);
      if (!line.empty()) {
        m_lines.push_back(std::move(line));
        continue;
      }
      if (m_lines.empty()) continue;  // a stray empty line between requests
      std::string reply = AnswerCatEngineRequest(m_table, m_lines, &m_custom);
      KxLoopbackListener::SendAll(fd, reply.data(), reply.size());
      m_lines.clear();
    }
  }

 private:
  const CatEngineTable& m_table;
  CatEngineCustomDb& m_custom;
  std::string m_pending;             // bytes not yet split into lines
  std::vector<std::string> m_lines;  // lines of the request being read
};

// The listener starts last, when the table and custom database that its sessions refer to are
// already built.
CatEngineSim::CatEngineSim(CatEngineTable table, std::uint16_t port, const std::string& address)
    : m_table(std::move(table)),
      m_listener(port, [this] { return std::make_unique<Session>(m_table, m_custom); }, address) {}

CatEngineSim::~CatEngineSim() = default;

}  // namespace kxpeers
