// The embedded HTTP server's request reading: the header block, request line,
// headers and query from a client's bytes, then a form body as a POST carries
// it. Checks the writers against the readers: the query parameters re-encoded
// (plain and in the "kx-encdata" wrapper) parse to the same parameters, and a
// response header composed from parsed values reads back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxBStream.h"
#include "KxCgi.h"
#include "KxException.h"
#include "KxHttpHeader.h"
#include "KxHttpRequestUtils.h"
#include "KxSessionMask.h"
#include "KxStringDevice.h"

namespace {

std::string Encoded(KxCgi& cgi) { return cgi.createCgiString(true, false, false, false); }

void CheckCgiRoundTrip(KxCgi& cgi) {
  KxCgi plain;
  plain.parse(cgi.createCgiString(true, false, false, false), false);
  kxfuzz::Check(Encoded(plain) == Encoded(cgi), "query parameters changed through their text");
  KxCgi wrapped;
  wrapped.parse(cgi.createCgiString(true, true, true, true), false);
  kxfuzz::Check(Encoded(wrapped) == Encoded(cgi), "query parameters changed through the wrapper");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string wire(reinterpret_cast<const char*>(data), size);
  std::string masked = wire;
  KxSessionMask::Apply(masked.data(), masked.size());
  kxfuzz::Check(masked.size() == wire.size(), "the mask changed the length");
  kxfuzz::Check(!KxSessionMask::Apply(masked.data(), masked.size()), "a masked text had more to mask");
  KxStringDevice device(wire);
  KxBStream stream(device);

  KxHttpRequestUtils request;
  request.ReadRequestHeader(stream);
  (void)request.getRequestedFilename();
  const std::string type = request.getHeader("content-type");
  const int length = request.getIntValueForName("content-length");
  try {
    if (request.getMethod() == "POST") request.getCgi().parseData(stream, length);
  } catch (const KxException&) {
    // Stream failures while reading the body: the connection is dropped.
  }
  CheckCgiRoundTrip(request.getCgi());

  KxHttpHeader header(200, type, length);
  std::string reply = header.GetHeader();
  KxStringDevice replyDevice(reply);
  KxBStream replyStream(replyDevice);
  KxHttpRequestUtils response;
  response.ReadResponseHeader(replyStream);
  kxfuzz::Check(response.getStatusCode() == 200, "status code did not read back");
  kxfuzz::Check(response.getIntValueForName("content-length") == length, "content length did not read back");
  kxfuzz::Check(response.getHeader("content-type") == type, "content type did not read back");
  return 0;
}
