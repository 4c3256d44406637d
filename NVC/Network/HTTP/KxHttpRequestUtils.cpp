/*
 * Turns the head of an HTTP message into looked-up values. The Read calls collect the lines
 * through ReadHeaderBlock and only then parse them: parseRequest splits the request line into
 * method, path and query, GetStatusCode reads a status line, and parseHeader stores the header
 * lines. Results are added to the members without clearing them, so an object serves one message.
 */
#include "KxHttpRequestUtils.h"

#include <cctype>
#include <cstdlib>

#include "KxBStream.h"
#include "KxCRuntime.h"
#include "KxUrl.h"

namespace {

std::string Lower(std::string text) {
  if (!text.empty()) strlwr(text.data());
  return text;
}

}  // namespace

KxHttpRequestUtils::KxHttpRequestUtils() : m_statusCode(0) {}

KxHttpRequestUtils::~KxHttpRequestUtils() = default;

std::string KxHttpRequestUtils::getHeader(const std::string& name) const {
  // Keys are stored in lower case by parseHeader, so the lookup has to lower the name too.
  auto it = m_headers.find(Lower(name));
  return it == m_headers.end() ? std::string() : it->second;
}

std::string KxHttpRequestUtils::getMethod() const { return m_requestMethod; }

std::string KxHttpRequestUtils::getRequestedFilename() const { return m_requestedFile; }

int KxHttpRequestUtils::getIntValueForName(const std::string& name) {
  std::string value = getHeader(name);
  if (value.empty()) return 0;
  // Reads leniently: "12abc" gives 12, where ParseContentLength refuses the value.
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

KxCgi& KxHttpRequestUtils::getCgi() { return m_cgi; }

int KxHttpRequestUtils::getStatusCode() { return m_statusCode; }

void KxHttpRequestUtils::parseRequest(const std::deque<std::string>& request) {
  if (request.empty()) return;
  const std::string& line = request.front();

  size_t pos = line.find(' ');
  // With no blank in the line, `pos` is npos and the whole line becomes the method; "GET" alone
  // passes the next test and is refused later for its empty path.
  m_requestMethod.append(line, 0, pos);
  if (m_requestMethod != "GET" && m_requestMethod != "POST" && m_requestMethod != "HEAD") {
    m_requestMethod.clear();
    return;
  }

  bool hasQuery = false;
  size_t queryStart = std::string::npos;
  std::string file;
  if (pos != std::string::npos) {
    size_t start = pos + 1;
    // The path ends at the first blank or '?'. In "GET  /x" the second blank stands at `start`, so
    // the path is empty and the request refused.
    size_t end = line.find_first_of(" ?", start);
    file.assign(line, start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && line[end] == '?') {
      hasQuery = true;
      queryStart = end + 1;
    }
  }
  if (file.empty()) {
    m_requestMethod.clear();
    return;
  }

  // Decoding comes first so that an escaped "..%2f" is neutralised too.
  KxUrl::unescapeString(file, m_requestedFile);
  // Each round removes one "../" and underscores cannot form another, so the loop ends:
  // "/a/../../b" becomes "/a/______b".
  for (size_t at = m_requestedFile.find("../"); at != std::string::npos; at = m_requestedFile.find("../"))
    m_requestedFile.replace(at, 3, "___");

  if (hasQuery && queryStart < line.size()) {
    size_t end = line.find(' ', queryStart);
    std::string query = line.substr(queryStart, end == std::string::npos ? std::string::npos : end - queryStart);
    // The query is handed over still escaped, unlike the path, which was decoded above.
    if (!query.empty()) m_cgi.parseData(query);
  }

  for (size_t i = 1; i < request.size(); ++i) parseHeader(request[i]);
}

void KxHttpRequestUtils::parseHeader(const std::string& header) {
  size_t start = 0;
  while (start < header.size() && std::isspace(static_cast<unsigned char>(header[start]))) ++start;
  size_t colon = header.find(':', start);
  // No colon, or nothing before it: there is no name to store under.
  if (colon == std::string::npos || colon == start) return;
  size_t valueStart = colon + 1;
  while (valueStart < header.size() && std::isspace(static_cast<unsigned char>(header[valueStart]))) ++valueStart;
  // Returning before the map is touched means that a header without a value leaves no entry.
  if (valueStart >= header.size()) return;

  // Only blanks before the name are dropped; "Name :" is stored as "name " with its blank.
  std::string key = Lower(header.substr(start, colon - start));
  std::string& stored = m_headers[key];
  // Stored values are never empty, so a non-empty one marks a repeat: "a=1" then "b=2" gives
  // "a=1;b=2". ParseContentLength relies on this separator.
  if (!stored.empty()) stored += ';';
  stored.append(header, valueStart, std::string::npos);
}

bool KxHttpRequestUtils::ParseContentLength(const std::string& value, std::uint64_t& length) {
  bool seen = false;
  size_t pos = 0;
  // `<=` lets the empty piece after a final ';' be seen: for "7;" the second round starts at 2,
  // the size, finds no digit and fails.
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string::npos) end = value.size();
    size_t first = value.find_first_not_of(" \t", pos);
    size_t last = value.find_last_not_of(" \t", end - 1);
    if (first == std::string::npos || first >= end || last < first || last == std::string::npos) return false;
    std::uint64_t v = 0;
    for (size_t i = first; i <= last; ++i) {
      const char c = value[i];
      if (c < '0' || c > '9') return false;
      // Tests before multiplying, so `v` cannot wrap. At 1844674407370955161 a further 5 still
      // fits (the 64-bit maximum), while for a 6 the bound is one lower and the value is refused.
      if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // `length` holds the previous piece only once `seen` is set. After a failure it may keep an
    // earlier piece, as 5 for "5;7", so callers read it only on true.
    if (seen && v != length) return false;
    length = v;
    seen = true;
    pos = end + 1;
  }
  return seen;
}

bool KxHttpRequestUtils::ReadHeaderBlock(KxBStream& stream, std::deque<std::string>& lines) {
  size_t total = 0;
  std::string line;
  while (stream.ReadLine(line, kMaxLineLength)) {
    if (line.empty()) return true;
    // Charged before the line is kept, so the line that passes the cap is not stored. One-byte
    // lines cost 65 each: 4,032 fit, and the next makes 262,145.
    total += line.size() + kLineCharge;
    if (total > kMaxHeaderBlock) return false;
    lines.push_back(line);
  }
  return true;
}

void KxHttpRequestUtils::ReadRequestHeader(KxBStream& stream) {
  try {
    std::deque<std::string> lines;
    if (ReadHeaderBlock(stream, lines)) parseRequest(lines);
  } catch (...) {
    // A broken peer ends the parsing; what was read so far is not used.
  }
}

void KxHttpRequestUtils::ReadResponseHeader(KxBStream& stream) {
  try {
    std::deque<std::string> lines;
    if (!ReadHeaderBlock(stream, lines) || lines.empty()) return;
    m_statusCode = GetStatusCode(lines.front());
    // The status line goes through as well; without a colon, parseHeader ignores it.
    for (const auto& line : lines) parseHeader(line);
  } catch (...) {
  }
}

int KxHttpRequestUtils::GetStatusCode(const std::string& line) {
  std::string lower = Lower(line);
  size_t http = lower.find("http");
  if (http == std::string::npos) return 0;
  // In "HTTP/1.0 200 OK" the blank is at 8, so the digits start at 9.
  size_t blank = lower.find(' ', http);
  if (blank == std::string::npos) return 0;
  // The terminating NUL stops the digit test on a short line.
  const char* digits = lower.c_str() + blank + 1;
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return 0;
  return static_cast<int>(std::strtol(digits, nullptr, 10));
}
