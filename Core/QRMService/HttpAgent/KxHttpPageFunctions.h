#ifndef KXHTTPPAGEFUNCTIONS_H
#define KXHTTPPAGEFUNCTIONS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "KxBlockMap.h"
#include "KxInspector.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

class KxBStream;
class KxHttpRequest;

// Helpers every block page uses for its headers and its session.

// "HTTP/1.0 200 OK" and the HTML content type with the engine's character
// set, then the empty line.
void GetOKHeader(KxBStream& out);
// "HTTP/1.0 302 Moved" to `url`, then `extraHeaders` (whole lines of the
// caller's own, each ending "\r\n"), then the empty line; no body. Control
// bytes of `url` (CR, LF, the rest below 0x20, 0x7F) are percent-encoded, so
// an outside URL cannot add header lines.
void GetMovedHeader(KxBStream& out, const std::string& url, const std::string& extraHeaders = std::string());
// "kx-session" read as strtoul reads base 10 (blanks, a sign, digits); 0
// when absent or without digits.
unsigned long GetBlockEntryId(KxHttpRequest& request);
// The custom block page and its use-default switch for a protocol word
// ("http" and "https" share one pair, "ftp", "gopher"), read together; false,
// both left as they were, for any other word. Without block-server settings
// the four words get the default page (no URL, use-default on).
bool GetCustomUrlConfig(const std::string& protocol, std::string& url, bool& useDefault);

// The block entry of the request's session. Without one the engine's error
// page is written and an empty reference returned: for a session of 0
// (absent, empty, no digits) message 30, the trace "Error : blockEntryId ==
// 0" under `module`, the error record `zeroLog` and `zero` + 1; for an
// unknown session message 31 and `timedOut` + 1.
KxBlockMap::blockEntryRef_t FindBlockEntry(KxHttpRequest& request, KxBStream& out, const char* module,
                                           kstr::diag::KxLogger& logger, const char* zeroLog,
                                           std::atomic<std::uint32_t>& zero, std::atomic<std::uint32_t>& timedOut);
// The common road of the pages that redirect to a custom block page: finds
// the entry (as FindBlockEntry), reads the custom page of its protocol and
// calls `respond(url, useDefault)`; an unknown protocol word gets the event
// "Protocol request unknown" and writes nothing. A KxException sends the
// event `exceptionText`.
void ServeCustomOrDefault(KxHttpRequest& request, KxBStream& out, const char* module, kstr::diag::KxLogger& logger,
                          std::atomic<std::uint32_t>& zero, std::atomic<std::uint32_t>& timedOut,
                          const std::string& exceptionText,
                          const std::function<void(const std::string& url, bool useDefault)>& respond);
// True when TLS was configured for the block pages and its set-up failed:
// the pages that take passwords then refuse (error page 48), so no
// credentials cross the plain-HTTP fallback.
bool SecureFallbackActive();
// Writes error page 48 and counts `refused` when SecureFallbackActive; false,
// nothing written, otherwise.
bool RefuseAfterTlsFallback(KxHttpRequest& request, KxBStream& out, std::atomic<std::uint32_t>& refused);
// The hand-over of a credential page whose entry holds the any address:
// traces and logs "Bad IP Address", counts `invalidIP`, removes both
// credential parameters ("kx-password", "kx-credentials"), logs `warning`
// and lets a block-message page made for this request answer.
void HandCredentialsToBlockMessage(KxHttpRequest& request, KxBStream& out, const char* module,
                                   kstr::diag::KxLogger& logger, std::atomic<std::uint32_t>& invalidIP,
                                   const char* warning);
// Basic credentials: `prefix` ("Basic-" or "Basic "), then the Base64 of
// "user:password", split at the first ':' (the password may be empty or
// hold more ':'). A wrong prefix, no ':' or an empty user name counts
// `parseErrors`, traces and logs the reason at info level under `module`
// and gives false.
bool ParseBasicCredentials(const std::string& text, const char* prefix, std::string& user, std::string& password,
                           const char* module, kstr::diag::KxLogger& logger,
                           std::atomic<std::uint32_t>& parseErrors);
// The print-self report of a credential page: `title`, then by level the
// success and failure counts (3), the page's `errorLines` (2, 3) and the
// request count (1 to 3).
void PrintAuthCounters(std::ostream& os, const char* title, KxPrintSelf::PrintSelfLevel level, std::uint32_t success,
                       std::uint32_t failed, const std::string& errorLines, std::uint32_t total);
// Hands the request to a block-options page made for it alone (its counters
// stay apart from the registered one's).
void HandToBlockOptions(KxHttpRequest& request, KxBStream& out);
// The print-self report of a session page: `name`, then by level the
// page's own `details` lines (3), the two error counters (2, 3) and the
// request count (1 to 3).
void PrintPageCounters(std::ostream& os, const std::string& name, KxPrintSelf::PrintSelfLevel level,
                       std::uint32_t total, std::uint32_t zero, std::uint32_t timedOut,
                       const std::string& details = "");
// Reports "m_blockEntryZero", "m_blockEntryTimedOut" and "m_totalRequests".
void ReportPageCounters(kstr::diag::KxInspector& inspector, std::uint32_t zero, std::uint32_t timedOut,
                        std::uint32_t total);
// The application event "<text>" of the block pages, when there is an
// application object.
void SendBlockPageEvent(const std::string& text);

#endif
