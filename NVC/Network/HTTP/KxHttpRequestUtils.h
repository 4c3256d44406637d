#ifndef KXHTTPREQUESTUTILS_H
#define KXHTTPREQUESTUTILS_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "KxCgi.h"

class KxBStream;

// The parsed form of one HTTP request (or response header block): method,
// requested file, header values keyed by lower-case name, query parameters
// and status code. Filled once by parseRequest or one of the Read calls;
// nothing resets it. One request, one thread: no locking.
class KxHttpRequestUtils {
 public:
  // Longest line kept by the header reads.
  static constexpr size_t kMaxLineLength = 0x20000;
  // Most bytes a header block may hold, each line charged its text plus
  // kLineCharge for what keeping it costs; a longer block is refused by
  // ReadHeaderBlock. Many short lines thus stop at 4,096.
  static constexpr size_t kMaxHeaderBlock = 256 * 1024;
  static constexpr size_t kLineCharge = 64;

  KxHttpRequestUtils();
  virtual ~KxHttpRequestUtils();

  // The value stored under `name` (ASCII case ignored); "" when none. A
  // header that came more than once holds its values joined by ";".
  virtual std::string getHeader(const std::string& name) const;
  // "GET", "POST" or "HEAD" for an accepted request line, else "".
  virtual std::string getMethod() const;
  // The decoded request path without its query; "../" became "___".
  virtual std::string getRequestedFilename() const;
  // getHeader(name) read like strtol in base 10, truncated to int; 0 when
  // empty or without digits.
  virtual int getIntValueForName(const std::string& name);
  virtual KxCgi& getCgi();
  virtual int getStatusCode();

  // `request`: the lines without line ends, the request line first. Only
  // GET, POST and HEAD are accepted; another method, or a line without a
  // path, leaves everything empty and parses no header.
  void parseRequest(const std::deque<std::string>& request);
  // One "Name: value" line; lines without a name or a value are ignored.
  void parseHeader(const std::string& header);
  // Read the header block from `stream` and parse it; never throw (a read
  // failure ends the parsing, what was parsed stays).
  void ReadRequestHeader(KxBStream& stream);
  void ReadResponseHeader(KxBStream& stream);
  // The status code of "HTTP/1.x NNN ..." lines; 0 when there is none.
  int GetStatusCode(const std::string& line);

  // A Content-Length value as getHeader gives it: decimal digits only (blanks
  // around them allowed); repeats (joined by ';') must all be equal. False for
  // anything else or a value past 64 bits.
  static bool ParseContentLength(const std::string& value, std::uint64_t& length);

  // Reads lines (each cut at kMaxLineLength) into `lines` up to the blank
  // line or the end of the input. False when the charged size passed
  // kMaxHeaderBlock: reading stopped there. Stream exceptions pass.
  static bool ReadHeaderBlock(KxBStream& stream, std::deque<std::string>& lines);

 private:
  std::map<std::string, std::string> m_headers;
  std::string m_requestMethod;
  std::string m_requestedFile;
  int m_statusCode;
  KxCgi m_cgi;
};

#endif
