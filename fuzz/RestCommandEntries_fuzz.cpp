// URL and IP entries of REST requests, as API clients send them. An entry is
// either stored in its normalised form or named in the command's result;
// stored URLs are lower case without trailing slashes, and stored ranges
// parse again to themselves.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "IpsCommandBase.h"
#include "KxInetRange.h"
#include "UrlsCommandBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  AddUrlsCommand urls(std::string("fuzz"));
  urls.AddUrl(text);
  kxfuzz::Check(urls.GetUrls().empty() != urls.GetResult().empty(), "URL neither stored nor rejected");
  for (const std::string& url : urls.GetUrls()) {
    kxfuzz::Check(!url.empty() && url.back() != '/' && url.back() != '\\', "stored URL ends in a slash");
    kxfuzz::Check(urls.ValidUrl(url), "stored URL does not match the pattern");
  }

  AddIpsCommand ips(std::string("fuzz"));
  ips.AddIp(text);
  kxfuzz::Check(ips.GetIps().empty() != ips.GetResult().empty(), "IP neither stored nor rejected");
  for (const auto& range : ips.GetIps()) {
    const KxInetRange again = KxInetRange::FromNumericText(range.first + "-" + range.second);
    kxfuzz::Check(again.GetStart().ToString() == range.first && again.GetEnd().ToString() == range.second,
                  "stored range did not survive its own text");
  }
  return 0;
}
