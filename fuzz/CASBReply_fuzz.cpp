// Reads a cloud-application agent's reply from arbitrary bytes, as the agent
// does after each exchange: parse, check, then take the result. The first
// byte picks the request (lookup, lookup with the sanctioned-app check,
// download trigger, domain list) and the HTTP code (200, 204 or 500).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "CASBLookupRequest.h"
#include "CASBStatusCodes.h"
#include "CASBTriggerDbDownloadRequest.h"
#include "CasbUpdateSanctionedAppsDomainListRequest.h"
#include "KxDisposition.h"

namespace {

// Stands the reply where Execute() would have stored it.
template <class Request>
class Replied : public Request {
 public:
  Replied(int code, std::string text) {
    this->m_codeResponse = code;
    this->m_strResponse = std::move(text);
  }
};

template <class Request>
bool Checked(Request& request) {
  if (request.Parse() != CASB::CASB_NO_ERROR) return false;
  if (request.Verify() == CASB::CASB_NO_ERROR) return true;
  if (request.HasError()) request.GetError();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const int kCodes[] = {200, 204, 500};
  const int code = kCodes[(data[0] >> 2) % 3];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
    case 1: {
      Replied<CASBLookupRequest> request(code, std::move(text));
      request.ConstructRequest("http://example.test/", "192.0.2.1", (data[0] & 3) == 1, "", "");
      if (Checked(request)) {
        KxDisposition full, embedded;
        request.ConstructResult(full, embedded);
      }
      break;
    }
    case 2: {
      Replied<CASBTriggerDbDownloadRequest> request(code, std::move(text));
      request.ConstructRequest("http://download.test/");
      Checked(request);
      break;
    }
    default: {
      Replied<CasbUpdateSanctionedAppsDomainListRequest> request(code, std::move(text));
      request.ConstructRequest({"example.test"});
      if (Checked(request)) {
        std::string summary;
        request.ConstructResult(summary);
      }
      break;
    }
  }
  return 0;
}
