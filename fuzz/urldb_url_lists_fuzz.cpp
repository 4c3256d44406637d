// liburldb's URL texts and URL lists. The first input byte picks: 0 the
// regular-expression list reader (the rest is a list file, as an update
// brings it), 1 the normaliser (host, path and full URL on three lines),
// 2 the full-URL parser.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxCompleteUrl.h"
#include "KxRegExList.h"

namespace {

void RegexList(const uint8_t* data, size_t size) {
  const std::string path = std::string(P_tmpdir) + "/urldb_lists_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(data, 1, size, out);
  fclose(out);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  if (h != nullptr && h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") == 0) {
    KxRegExList list;
    KxRegExListInit(&list);
    if (KxRegExListLoadFromFileHandle(&list, h) == 0 && list.m_regex != nullptr) {
      char full[] = "http://shop.example/a";
      KxUrl6 url;
      KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
      url.pFullUrl = full;
      KxUrlInitInternal(&url);
      KxCategoryEx result[4];
      uint32_t count = 0;
      KxRegExListLookup(&list, &url, result, 4, &count);
      if (count > 4) __builtin_trap();
    }
    KxRegExListDestroy(&list);
    h->m_vt.m_Close(h->m_filePtr);
  }
  if (h != nullptr) KxFileHandleDestroy(h);
  unlink(path.c_str());
}

void Normalize(const std::string& input) {
  size_t a = input.find('\n');
  size_t b = a == std::string::npos ? a : input.find('\n', a + 1);
  std::string host = input.substr(0, a);
  std::string path = a == std::string::npos ? "" : input.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  std::string full = b == std::string::npos ? "" : input.substr(b + 1);
  // The room callers give: the numeric host's text, the host's growth.
  host.resize(host.size() + 48, '\0');
  full.resize(full.size() + host.size() + path.size() + 2, '\0');
  path.push_back('\0');
  KxUrl6 url;
  KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
  url.pHostname = host.data();
  url.pFilename = path.data();
  url.pFullUrl = full.data();
  KxUrlInitInternal(&url);
  KxCEIPAddress address;
  KxUrlInternalNormalize(&url, &address);
  if (url.hostnameLen >= host.size() || url.filenameLen >= path.size() || url.fullurlLen >= full.size())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      RegexList(data + 1, size - 1);
      break;
    case 1:
      Normalize(rest.c_str());
      break;
    default: {
      KxCompleteUrl u;
      KxUrlInitCompleteUrl(&u, rest.c_str());
      KxUrlDestroyCompleteUrl(&u);
    }
  }
  return 0;
}
