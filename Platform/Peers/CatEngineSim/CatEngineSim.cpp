#include "CatEngineSim.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

namespace kxpeers {

namespace {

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

void CatEngineTable::Add(const std::string& key, std::vector<Entry> entries) {
  m_entries[key] = std::move(entries);
}

std::string CatEngineTable::CategoryLine(std::string_view url) const {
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
  if (!found || found->empty()) return "category=153,reason=0,pri=0,0";
  std::ostringstream out;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const Entry& e = (*found)[i];
    out << (i ? ";" : "") << "category=" << e.category << ",reason=" << e.reason << ",pri=" << e.pri << ",0";
  }
  return out.str();
}

std::string AnswerCatEngineRequest(const CatEngineTable& table, const std::vector<std::string>& lines) {
  std::string seq = lines.empty() ? std::string() : lines[0];
  std::string command = lines.size() > 1 ? lines[1] : std::string();
  std::string reply = seq + "\r\n";
  if (command == "LKUP") {
    std::string url;
    for (std::size_t i = 2; i < lines.size(); ++i)
      if (lines[i].compare(0, 4, "url=") == 0) url = lines[i].substr(4);
    return reply + "LKUP\r\n" + table.CategoryLine(url) + "\r\n\r\n";
  }
  if (command == "STAT") return reply + "status=ok\r\n\r\n";
  // Loading databases is not simulated; an unknown command is an error too.
  if (command == "CLOAD" || command == "LOAD") return reply + "status=not supported\r\n\r\n";
  return reply + "status=unknown command\r\n\r\n";
}

class CatEngineSim::Session : public KxLoopbackListener::Session {
 public:
  explicit Session(const CatEngineTable& table) : m_table(table) {}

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
      std::string reply = AnswerCatEngineRequest(m_table, m_lines);
      KxLoopbackListener::SendAll(fd, reply.data(), reply.size());
      m_lines.clear();
    }
  }

 private:
  const CatEngineTable& m_table;
  std::string m_pending;             // bytes not yet split into lines
  std::vector<std::string> m_lines;  // lines of the request being read
};

CatEngineSim::CatEngineSim(CatEngineTable table, std::uint16_t port)
    : m_table(std::move(table)), m_listener(port, [this] { return std::make_unique<Session>(m_table); }) {}

CatEngineSim::~CatEngineSim() = default;

}  // namespace kxpeers
