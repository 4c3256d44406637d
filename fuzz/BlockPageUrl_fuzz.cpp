// The blocked URL as the integration partner sent it, on a block page: its
// MIME type, and the URL token, which must never let markup or a quote
// through, whatever the bytes and the protocol word.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "KxBStream.h"
#include "KxBlockMap.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpMasterBlockPage.h"
#include "KxHttpRequest.h"
#include "KxHttpRequestMap.h"
#include "KxStringDevice.h"
#include "KxTcpSocket.h"

namespace {

// "<scratch>/BlockPages/en/Default/block.html" and "<scratch>/run" as the
// working directory, so the engine's "../BlockPages" finds it.
void LoadTemplates() {
  const std::string root = kxfuzz::ScratchDir();
  for (const char* dir : {"/BlockPages", "/BlockPages/en", "/BlockPages/en/Default", "/run"}) {
    ::mkdir((root + dir).c_str(), 0700);
  }
  std::ofstream(root + "/BlockPages/en/Default/block.html") << "[$*KX_URL*$]<a href=\"$*KX_URL*$\">x</a>";
  if (::chdir((root + "/run").c_str()) != 0) kxfuzz::Fail("chdir");
  KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = (LoadTemplates(), true);
  (void)once;
  if (size == 0) return 0;
  const std::string url(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string mimeType;
  KxHttpMasterBlockPage::getMimeType(url, mimeType);

  unsigned long id = 0;
  {
    KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().CreateBlockEntry(id);
    entry->SetUrl(url);
    entry->SetProtocol(data[0] & 1 ? "ftp" : "http");
  }
  KxHttpRequestMap map(".");
  KxHttpRequest request(new KxTcpSocket(), map, nullptr, 0);
  request.parseRequest({"GET /cgi-bin/block_message.cgi?kx-session=" + std::to_string(id) + " HTTP/1.0"});
  std::string out;
  {
    KxStringDevice device(out);
    KxBStream stream(device);
    KxHttpBlockPageHandler::Itself().sendPageParts("block", request, stream);
  }
  KxBlockMap::Itself().Clear();
  const std::size_t close = out.find("]<a href=\"");
  kxfuzz::Check(out.size() > 2 && out[0] == '[' && close != std::string::npos, "page shape");
  const std::string shown = out.substr(1, close - 1);
  kxfuzz::Check(shown.find_first_of("<>\"'") == std::string::npos, "markup or quote in the shown URL");
  const std::string href = out.substr(close + 10, out.size() - close - 10 - 7);
  kxfuzz::Check(out.compare(out.size() - 7, 7, "\">x</a>") == 0, "href not closed");
  for (char c : href) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%';
    kxfuzz::Check(plain, "unescaped byte in the href");
  }
  return 0;
}
