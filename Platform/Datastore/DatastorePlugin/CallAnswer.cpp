/*
 * Takes a broker's answer from raw connection bytes to a payload or a fault. ReadHttpAnswer pulls
 * lines and counted bytes through Input, removes the HTTP framing and hands the body to Decode,
 * which undoes its compression. The caller then passes that body to ParseCallEnvelope, which
 * searches the text for elements instead of building an XML tree. Input works on the caller's
 * buffer, so bytes read beyond one answer are still there for the next. Broken framing or coding
 * throws CommException, while an envelope without a usable result gives false.
 */
#include "CallAnswer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "CommException.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace remote {
namespace {

// Bounds both a single unfinished line in Input::Line and the sum of the header lines in
// ReadHttpAnswer.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

std::string Lower(std::string s) {
  // The cast keeps tolower defined for bytes above 0x7F, which are negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

class Input {
 public:
  // Holds references only: the reader and the buffer must outlive this object.
  Input(const ReadSome& read, std::string& buffered) : m_read(read), m_buf(buffered) {}
  // One line without its CRLF.
  std::string Line() {
    for (;;) {
      std::size_t at = m_buf.find("\r\n");
      if (at != std::string::npos) {
        std::string line = m_buf.substr(0, at);
        m_buf.erase(0, at + 2);
        return line;
      }
      // Tested only when the buffer has no CRLF, so body bytes read ahead behind a finished line
      // never count as an overlong one.
      if (m_buf.size() > kMaxHeaderBytes) throw CommException("the broker's answer has an overlong line");
      More();
    }
  }
  // Takes exactly n bytes and leaves the surplus buffered. ReadHttpAnswer bounds n through
  // ParseSize before it gets here.
  void Bytes(std::size_t n, std::string& out) {
    while (m_buf.size() < n) More();
    out.append(m_buf, 0, n);
    m_buf.erase(0, n);
  }
  // Reads until the peer closes, which here is the regular end of the body and not an error as in
  // More.
  void Rest(std::string& out) {
    for (;;) {
      out += m_buf;
      m_buf.clear();
      if (out.size() > kMaxAnswerBytes) throw CommException("the broker's answer is too large");
      char tmp[16384];
      std::size_t n = m_read(tmp, sizeof tmp);
      if (n == 0) return;
      m_buf.append(tmp, n);
    }
  }

 private:
  void More() {
    char tmp[16384];
    std::size_t n = m_read(tmp, sizeof tmp);
    if (n == 0) throw CommException("the broker closed the connection before its answer was complete");
    m_buf.append(tmp, n);
  }
  const ReadSome& m_read;
  std::string& m_buf;
};

// Twelve digits are at most 48 bits even in base 16, so v cannot overflow a 64-bit size before the
// limit is tested. "1a" in base 16 gives 1 * 16 + 10 = 26; a sign or a blank is refused as a
// non-digit.
std::size_t ParseSize(const std::string& text, int base) {
  if (text.empty() || text.size() > 12) throw CommException("bad length in the broker's answer");
  std::size_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw CommException("bad length in the broker's answer");
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  if (v > kMaxAnswerBytes) throw CommException("the broker's answer is too large");
  return v;
}

// windowBits picks the wrapper zlib expects: 31 for gzip, 15 for zlib, -15 for a raw stream. `out`
// is set only on success, so a caller may try again with another value.
bool Inflate(const std::string& in, int windowBits, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string result;
  int rc = Z_OK;
  char buf[16384];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    result.append(buf, sizeof buf - z.avail_out);
    if (result.size() > kMaxAnswerBytes) {
      // Just a value other than Z_STREAM_END, so that the common exit below frees the stream and
      // returns false.
      rc = Z_MEM_ERROR;
      break;
    }
    // With the input used up and room left in buf, inflate has nothing more to give. A full buf
    // may still have output pending, so the loop goes on then.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  out = std::move(result);
  return true;
}

// The text of the first element named `local` (any prefix) after `from`;
// npos-free: false when absent.
bool ElementText(const std::string& xml, const char* local, std::size_t from, std::string& text) {
  const std::size_t n = std::strlen(local);
  for (std::size_t at = xml.find('<', from); at != std::string::npos; at = xml.find('<', at + 1)) {
    // In a closing tag the '/' directly follows '<', so the name comes out empty and cannot match.
    std::size_t nameEnd = xml.find_first_of(" \t\r\n/>", at + 1);
    if (nameEnd == std::string::npos) return false;
    std::string name = xml.substr(at + 1, nameEnd - at - 1);
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) name.erase(0, colon + 1);
    if (name.size() != n || name.compare(0, n, local) != 0) continue;
    std::size_t close = xml.find('>', nameEnd);
    if (close == std::string::npos) return false;
    if (xml[close - 1] == '/') {
      text.clear();
      return true;
    }
    // The text ends at the next '<' of whatever tag, and its entities are still unresolved.
    std::size_t end = xml.find('<', close + 1);
    if (end == std::string::npos) return false;
    text = xml.substr(close + 1, end - close - 1);
    return true;
  }
  return false;
}

// Two digits make one byte: "ab01" gives AB 01, and empty text gives no bytes and true. On false,
// `out` may hold the bytes decoded so far.
bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string t = Trim(text);
  if (t.size() % 2) return false;
  out.clear();
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// A UTF-8 character whose last bytes a cut left out goes whole.
void DropCutCharacter(std::string& text) {
  // Steps back over at most three continuation bytes, so lead - 1 is the index of the presumed
  // first byte. For a text ending in E2 82 that byte announces 3 while 2 are present, and both go.
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

// A fault reason as the client may show it: entities resolved, no control
// characters (C0, DEL, C1), bounded (a character is not cut).
std::string ReasonText(const std::string& xml) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // Each turn adds exactly one byte to `out`, so the text never grows past kMaxReasonBytes.
  for (std::size_t i = 0; i < xml.size() && out.size() < kMaxReasonBytes; ++i) {
    char c = xml[i];
    if (c == '&') {
      for (const auto& entity : kEntities) {
        if (xml.compare(i, std::strlen(entity.first), entity.first) == 0) {
          c = entity.second;
          // The loop's own ++i takes the last character of the entity. One pass only: "&amp;lt;"
          // becomes "&lt;", not "<".
          i += std::strlen(entity.first) - 1;
          break;
        }
      }
    }
    // A C1 control (U+0080-U+009F) is two bytes in UTF-8: one blank.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < xml.size() &&
        (static_cast<unsigned char>(xml[i + 1]) & 0xE0) == 0x80) {
      out += ' ';
      ++i;
      continue;
    }
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  }
  // Only a text that reached the bound can have been cut inside a character.
  if (out.size() >= kMaxReasonBytes) DropCutCharacter(out);
  return Trim(out);
}

}  // namespace

HttpAnswer ReadHttpAnswer(const ReadSome& read, std::string& buffered) {
  Input in(read, buffered);
  HttpAnswer answer;
  std::string line = in.Line();
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || line[8] != ' ') {
    throw CommException("the broker's answer is not HTTP");
  }
  // The version sets the default; a Connection header below may change it.
  answer.keepAlive = line.compare(0, 8, "HTTP/1.0") != 0;
  // The size test above guarantees the three characters at 9 to 11, "200" in the example.
  answer.status = static_cast<int>(ParseSize(line.substr(9, 3), 10));
  bool chunked = false, haveLength = false;
  std::size_t length = 0;
  std::string encoding;
  std::size_t headerBytes = 0;
  for (;;) {
    line = in.Line();
    if (line.empty()) break;
    headerBytes += line.size();
    if (headerBytes > kMaxHeaderBytes) throw CommException("the broker's answer has overlong headers");
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw CommException("bad header in the broker's answer");
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      length = ParseSize(value, 10);
      haveLength = true;
    } else if (name == "transfer-encoding") {
      chunked = Lower(value).find("chunked") != std::string::npos;
    } else if (name == "content-encoding") {
      encoding = Lower(value);
    } else if (name == "connection") {
      const std::string v = Lower(value);
      if (v.find("close") != std::string::npos) answer.keepAlive = false;
      if (v.find("keep-alive") != std::string::npos) answer.keepAlive = true;
    }
  }
  std::string raw;
  // Chunked framing takes precedence over a Content-Length when both are given.
  if (chunked) {
    for (;;) {
      std::string sizeLine = in.Line();
      std::size_t semi = sizeLine.find(';');
      // Drops a chunk extension: "5;x" is size 5. Without a semicolon substr takes the whole line.
      std::size_t size = ParseSize(Trim(sizeLine.substr(0, semi)), 16);
      if (raw.size() + size > kMaxAnswerBytes) throw CommException("the broker's answer is too large");
      if (size == 0) {
        // Trailers must be read off too, or the next answer on this connection would begin with
        // them.
        while (!in.Line().empty()) {  // trailers
        }
        break;
      }
      in.Bytes(size, raw);
      if (!in.Line().empty()) throw CommException("bad chunk in the broker's answer");
    }
  } else if (haveLength) {
    in.Bytes(length, raw);
  } else {
    in.Rest(raw);
    // Only the close marked the end of this body, so no further request can use the connection.
    answer.keepAlive = false;
  }
  answer.body = Decode(raw, encoding);
  return answer;
}

std::string Decode(const std::string& body, const std::string& encoding) {
  if (encoding.empty() || encoding == "identity") return body;
  std::string out;
  if (encoding == "gzip" || encoding == "x-gzip") {
    if (Inflate(body, 15 + 16, out)) return out;
  } else if (encoding == "deflate") {
    // The zlib wrapper as the standard says, or the raw stream some send.
    if (Inflate(body, 15, out) || Inflate(body, -15, out)) return out;
  } else {
    throw CommException("the broker's answer has the unknown coding " + encoding);
  }
  throw CommException("the broker's " + encoding + " answer is corrupt");
}

bool ParseCallEnvelope(const std::string& xml, CallResult& result) {
  std::string text;
  // The '>' keeps the plain word in a faultstring from matching; the second search finds a tag
  // with attributes. Data and reason are then looked up from that place on.
  const std::size_t fault = xml.find("ServerException>");
  if (fault != std::string::npos || xml.find("ServerException ") != std::string::npos) {
    const std::size_t at = fault != std::string::npos ? fault : xml.find("ServerException ");
    std::vector<unsigned char> bytes;
    if (!ElementText(xml, "data", at, text) || !Unhex(text, bytes) || bytes.size() != 4) return false;
    result.fault = true;
    // Big-endian: the bytes 00 00 00 05 are type 5.
    result.faultType = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | bytes[3];
    // The caller may reuse `result`, so an old reason must not survive a fault that has none.
    result.faultReason.clear();
    if (ElementText(xml, "reason", at, text)) result.faultReason = ReasonText(text);
    return true;
  }
  if (!ElementText(xml, "data", 0, text)) return false;
  result.fault = false;
  return Unhex(text, result.payload);
}

}  // namespace remote
}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
