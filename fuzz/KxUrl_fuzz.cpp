// URL parsing from arbitrary text (requests, administrators' lists). Parsing
// never throws; escaping must round-trip through unescaping.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxInetAddress.h"
#include "KxUrl.h"

// Takes one URL object through its readers, then normalises it and resets a copy from its
// unescaped form; the escape check uses the raw input instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The comma expression makes this call run once, before the first KxUrl is built.
  static const bool once = (KxUrl::enableDnsLookup(false), true);
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), size);

  KxUrl url(text);
  // The cast matters: isupper is undefined for negative char values, which bytes above 0x7F can
  // give.
  for (char c : url.getHostname())
    kxfuzz::Check(!std::isupper(static_cast<unsigned char>(c)), "host name not lower case");
  (void)url.getServiceType();
  KxInetAddress address;
  url.getIpAddress(address);
  std::string ipv4;
  url.getIPv4Address(ipv4);
  url.normalizeHostname();
  KxUrl copy(url);
  copy.setUrl(url.getUnescapedUrl());

  std::string escaped, back;
  KxUrl::unescapeString(KxUrl::escapeString(text, escaped), back);
  kxfuzz::Check(back == text, "escape then unescape changed the text");
  return 0;
}
