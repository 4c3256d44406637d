// The parameters a browser sends to the pages a blocked user reaches from
// the block page: continue, postpone, quota, more information, the quota
// block message and the password override. The first byte picks the page
// and whether a live session's "kx-session=<id>&" goes first; the rest is
// "<query>\n<header>\n<header>...". Every page answers an HTTP/1.0 status
// line, whatever the parameters (the password page may stay silent).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KxBlockPageKit.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpContinue.h"
#include "KxHttpMoreBlockInfo.h"
#include "KxHttpPasswordOverride.h"
#include "KxHttpPostpone.h"
#include "KxHttpQuota.h"
#include "KxHttpQuotaBlockMessage.h"
#include "KxPolicyAgent.h"
#include "KxQuotaAgent.h"
#include "ScopedSingleton.h"

namespace {

// Agents that record nothing and refuse every password.
class QuietPolicyAgent : public KxPolicyAgent {
 public:
  void userContinued(const KxUser&, const KxInetAddress&) override {}
  bool tryPasswordOverride(const KxUser&, const KxInetAddress&, const KxUTF8String&) override { return false; }
};

class QuietQuotaAgent : public KxQuotaAgent {
 public:
  QuietQuotaAgent() : KxQuotaAgent(true) {}
  void startQuotaTimeUse(const KxUser&, const KxInetAddress&) override {}
};

struct Pages {
  Pages() : tree(kxfuzz::ScratchDir()) {
    kxfuzz::EnterScratchDir();
    tree.WriteStandard();
    KxHttpBlockPageHandler::Itself().loadBlockPageFiles("en");
    pages.push_back(std::make_unique<KxHttpContinue>());
    pages.push_back(std::make_unique<KxHttpPostpone>());
    pages.push_back(std::make_unique<KxHttpQuota>());
    pages.push_back(std::make_unique<KxHttpMoreBlockInfo>());
    pages.push_back(std::make_unique<KxHttpQuotaBlockMessage>());
    pages.push_back(std::make_unique<KxHttpPasswordOverride>());
  }
  kxtest::BlockPageTree tree;
  QuietPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot{&policy};
  QuietQuotaAgent quota;
  kxtest::ScopedSingleton<KxQuotaAgent> quotaSlot{&quota};
  std::vector<std::unique_ptr<KxHttpRequestHandler>> pages;
};

KxPolicyDefs::KxBlockingMode ModeFor(std::size_t page) {
  switch (page) {
    case 0: return KxPolicyDefs::CONTINUE;
    case 2:
    case 4: return KxPolicyDefs::QUOTA;
    default: return KxPolicyDefs::BLOCK;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pages* pages = new Pages();
  if (size == 0) return 0;
  const std::size_t page = (data[0] & 0x7f) % pages->pages.size();
  const bool withSession = (data[0] & 0x80) == 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t newline = rest.find('\n', at);
    lines.push_back(rest.substr(at, newline == std::string::npos ? std::string::npos : newline - at));
    if (newline == std::string::npos) break;
    at = newline + 1;
  }
  std::string query = lines.front();
  lines.erase(lines.begin());
  if (withSession) {
    const unsigned long id = kxtest::BlockEntryBuilder()
                                 .Mode(ModeFor(page))
                                 .User("LDAP://dc/bob")
                                 .Overrides(true, true)
                                 .Url("http://a.example/p?q=1")
                                 .Add();
    query = "kx-session=" + std::to_string(id) + "&" + query;
  }
  kxtest::FakeBlockPageRequest request(query, lines);
  const std::string out = kxtest::Written([&](KxBStream& s) { pages->pages[page]->handleRequest(request.Get(), s); });
  // The password page answers nothing to a password not sent as "Basic ".
  const bool mayBeSilent = page == 5;
  kxfuzz::Check(out.rfind("HTTP/1.0 ", 0) == 0 || (mayBeSilent && out.empty()),
                "a page answered without a status line");
  KxBlockMap::Itself().Clear();
  return 0;
}
