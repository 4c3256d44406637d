// The credentials a browser sends to the account-override and manual
// authentication pages: "kx-credentials" or the Authorization header (Base64,
// then split at the first ':'), and the Accept-Language prefix that picks the
// encodings tried. The first byte picks the service language; the rest is
// "<credentials or Authorization value>\n<Accept-Language>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <iconv.h>

#include "FakeService.h"
#include "FuzzSupport.h"
#include "KxBStream.h"
#include "KxBlockMap.h"
#include "KxHttpCoreAuthenticator.h"
#include "KxHttpRequest.h"
#include "KxHttpRequestMap.h"
#include "KxHttpUserAccountOverride.h"
#include "KxIString.h"
#include "KxLanguages.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStringDevice.h"
#include "KxTcpSocket.h"
#include "ScriptedUserService.h"

namespace {

struct Pages {
  Pages() : service(&users) {
    kxfuzz::EnterScratchDir();
    users.AddCredentials(L"ann", L"pw", 0, L"CORP\\ann", true);
    // One conversion open per encoding a language decodes with, for the
    // process: the C library unloads an encoding's module when its last
    // conversion closes, so each input loaded and unloaded them again
    // (a third of an input). What is decoded does not change.
    for (int language = 0; language < KxLanguages::MaxValue; ++language) {
      KeepLoaded(KxIString::IconvName(KxLanguages::GetEncoding(language)));
    }
    KeepLoaded("EUC-JP");
    KeepLoaded("SJIS");
  }
  void KeepLoaded(const std::string& encoding) {
    const iconv_t cd = iconv_open("WCHAR_T", encoding.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) conversions.push_back(cd);
  }
  std::vector<iconv_t> conversions;  // never closed: the process ends with them
  kxtest::ScriptedUserService users;
  kxtest::FakeService<KxUserServiceBase> service;
  KxHttpUserAccountOverride account;
  KxHttpCoreAuthenticator authenticator;
};

std::string Line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pages* pages = new Pages();
  if (size == 0) return 0;
  pages->users.ClearReceived();  // each input starts with an empty call record
  KxQRMSvrIniParameters::setLanguage(data[0] % KxLanguages::MaxValue);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string::size_type newline = rest.find('\n');
  const std::string credentials = rest.substr(0, newline);
  const std::string language = newline == std::string::npos ? std::string() : Line(rest.substr(newline + 1));

  unsigned long id = 0;
  KxBlockMap::blockEntryRef_t entry = KxBlockMap::Itself().CreateBlockEntry(id);
  entry->SetUrl("http://a.example/");
  entry->SetSourceIP(KxInetAddress("10.1.2.3"));
  std::uint64_t cancelKey = 0;
  pages->account.testAuthentication(credentials, *entry, 600, cancelKey);
  bool recordFailed = false;
  pages->authenticator.testAuthentication(credentials, language, *entry, recordFailed);

  // The whole page, with both headers as a browser would send them.
  KxHttpRequestMap map(".");
  KxHttpRequest request(new KxTcpSocket(), map, nullptr, 0);
  request.parseRequest({"GET /cgi-bin/authenticate.cgi?kx-session=" + std::to_string(id) + " HTTP/1.0",
                        "Authorization: " + Line(credentials), "Accept-Language: " + language});
  std::string out;
  {
    KxStringDevice device(out);
    KxBStream stream(device);
    pages->authenticator.handleRequest(request, stream);
    stream.Flush();
  }
  if (out.rfind("HTTP/1.0 ", 0) != 0) kxfuzz::Fail("no answer");
  entry = KxBlockMap::blockEntryRef_t();
  KxBlockMap::Itself().Clear();
  return 0;
}
