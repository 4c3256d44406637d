#ifndef KSTR_POLICYDB_CALLANSWER_H
#define KSTR_POLICYDB_CALLANSWER_H

// The broker's answer to one `Call`, read off the connection: the HTTP
// response (Content-Length or chunked, gzip or deflate), then the SOAP
// envelope's payload or fault. Every function here reads outside input:
// sizes are bounded and malformed input throws CommException (transport)
// or DBException (a body that is no answer).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace remote {

// Reads up to `n` bytes into `p`; 0 when the peer closed. Throws on errors.
using ReadSome = std::function<std::size_t(char* p, std::size_t n)>;

struct HttpAnswer {
  int status = 0;
  bool keepAlive = true;      // false after "Connection: close" or HTTP/1.0
  std::string body;           // decoded: de-chunked and decompressed
};

// The longest fault reason kept.
constexpr std::size_t kMaxReasonBytes = 1024;

// Largest body accepted, compressed or not.
constexpr std::size_t kMaxAnswerBytes = 256u << 20;

// Reads one response; `buffered` holds bytes read before and keeps what
// follows the response. Throws CommException when the peer closes early or
// the response is malformed.
HttpAnswer ReadHttpAnswer(const ReadSome& read, std::string& buffered);

// Decompresses a body by its Content-Encoding ("gzip", "deflate", "" or
// "identity"); throws CommException on a corrupt stream or another coding.
std::string Decode(const std::string& body, const std::string& encoding);

struct CallResult {
  bool fault = false;
  std::uint32_t faultType = 0;        // the ServerException type of a fault
  std::string faultReason;            // its reason, when the broker gave one
  std::vector<unsigned char> payload; // the answer's bytes otherwise
};

// Finds the payload of a `Call` answer or the type of its ServerException
// fault, and the reason that may follow that (`ns:reason`: its text
// unescaped, control characters made blanks, kMaxReasonBytes at most, a
// UTF-8 character that does not fit left out whole).
// False when the envelope holds neither.
bool ParseCallEnvelope(const std::string& xml, CallResult& result);

}  // namespace remote
}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
