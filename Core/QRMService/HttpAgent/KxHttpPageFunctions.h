#ifndef KXHTTPPAGEFUNCTIONS_H
#define KXHTTPPAGEFUNCTIONS_H

#include <string>

class KxBStream;
class KxHttpRequest;

// Helpers every block page uses for its headers and its session.

// "HTTP/1.0 200 OK" and the HTML content type with the engine's character
// set, then the empty line.
void GetOKHeader(KxBStream& out);
// "HTTP/1.0 302 Moved" to `url`, then the empty line; no body. Control bytes
// of `url` (CR, LF, the rest below 0x20, 0x7F) are percent-encoded, so an
// outside URL cannot add header lines.
void GetMovedHeader(KxBStream& out, const std::string& url);
// "kx-session" read as strtoul reads base 10 (blanks, a sign, digits); 0
// when absent or without digits.
unsigned long GetBlockEntryId(KxHttpRequest& request);
// The custom block page and its use-default switch for a protocol word
// ("http" and "https" share one pair, "ftp", "gopher"), read together; false,
// both left as they were, for any other word or without block-server
// settings.
bool GetCustomUrlConfig(const std::string& protocol, std::string& url, bool& useDefault);

#endif
