// The whole road, between processes: a partner's HTTP lookups over TCP and
// UDP to the filtering service (SvcHost with libsieve, as scripts/run starts
// it), the decision, the log records at the log server and the usage monitor,
// a real browser on the block page, and a continue that lets the next lookup
// through. Everything stays on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RoadService.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace RoadTestFile {

constexpr int kLong = 120000;  // a generous bound for every wait (sanitizer builds)
// The blocked URL, and as the pages show it (HTML-escaped).
const char kBlocked[] = "http://blocked.example/x?a=1&b=2";
const char kBlockedShown[] = "http://blocked.example/x?a=1&amp;b=2";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kxroad::RoadService::Paths Paths() {
  return {SVCHOST_PATH, SIEVE_LIBRARY, PBSEED_PATH, MASTERDBGEN_PATH, RUN_DATA};
}

// `curl -i` of `url`: status line, headers and body.
std::string Curl(const std::string& dir, const std::string& url) {
  const std::string out = dir + "/curl.out";
  std::filesystem::remove(out);
  kxtest::RunProgram({"curl", "-s", "-i", "--max-time", "60", "-o", out, url}, dir + "/curl.log");
  return FileText(out);
}

// The session id of a block reply's Location, "" when it has none.
std::string SessionOf(const std::string& location) {
  const size_t at = location.find("kx-session=");
  return at == std::string::npos ? "" : location.substr(at + 11);
}

}  // namespace RoadTestFile

using namespace RoadTestFile;

TEST(RoadTest, LookupLogBlockPageAndContinue) {
  kxtest::TempCwd dir;
  kxroad::RoadService service(Paths(), dir.path());
  ASSERT_TRUE(service.Started(kLong)) << service.Log();
  const std::string blockPage = "http://127.0.0.1:" + std::to_string(service.BlockPagePort());

  // Step 1: a blocked URL over TCP and over UDP.
  const std::regex location("HTTP/1\\.0 302 Moved\r\nLocation: " + std::regex_replace(blockPage, std::regex("\\."), "\\.") +
                            "/cgi-bin/blockpage\\.cgi\\?kx-session=(-?[0-9]+)\r\n"
                            "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
  std::vector<std::string> locations;
  std::set<std::string> ids;
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    const std::string request = kxroad::HttpLookup163(kBlocked, "127.0.0.1", udp ? 2 : 1).Bytes();
    const kxroad::LookupReply reply = kxroad::ParseLookupReply(
        udp ? kxroad::SendUdp(service.DaltPort(), request, 20000) : kxroad::SendTcp(service.DaltPort(), request, 20000));
    ASSERT_TRUE(reply.ok) << service.Log();
    EXPECT_EQ(reply.command, 163);
    EXPECT_EQ(reply.lookupCode, 1);
    EXPECT_EQ(reply.lookupResult, 0);
    EXPECT_EQ(reply.loggingCode, 1);
    EXPECT_EQ(reply.disposition, 1025);
    EXPECT_EQ(reply.category, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply.message, m, location)) << reply.message;
    ids.insert(m[1].str());
    locations.push_back(reply.message.substr(reply.message.find("http://"),
                                             reply.message.find("\r\nPragma") - reply.message.find("http://")));
  }
  EXPECT_EQ(ids.size(), 2u) << "a fresh session each time";

  // Step 2: a permitted URL.
  const kxroad::LookupReply ok = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163("http://ok.example/", "127.0.0.1", 3).Bytes(), 20000));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.lookupCode, 0);
  EXPECT_EQ(ok.disposition, 1026);

  // Step 3: the log server and the usage monitor get the records.
  for (kxtest::FakeLogServer* server : {&service.LogServer(), &service.UsageMonitor()}) {
    SCOPED_TRACE(server == &service.LogServer() ? "log server" : "usage monitor");
    const auto blockedRecords = [&] {
      int n = 0;
      for (const auto& r : server->Records6()) n += r.url == kBlocked ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(kxtest::WaitFor([&] { return blockedRecords() >= 2; }, kLong)) << service.Log();
    const auto connections = server->Parsed();
    ASSERT_FALSE(connections.empty());
    EXPECT_TRUE(connections[0].greeted);
    EXPECT_EQ(connections[0].version, 8);
    EXPECT_NE(server->Received()[0].find("KX LOGDATA\r\n8\r\n"), std::string::npos);
    for (const auto& r : server->Records6()) {
      if (r.url != kBlocked) continue;
      EXPECT_EQ(r.disposition, 1025);
      EXPECT_EQ(r.category, 1);
      EXPECT_EQ(r.source.ToString(), "::1");
    }
  }

  // Step 4: a browser on each block page, and the two frames by curl.
  const std::string chromium = kxtest::FindProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "scripts/install-deps installs chromium";
  for (size_t i = 0; i < locations.size(); ++i) {
    SCOPED_TRACE(locations[i]);
    const std::string profile = dir.path() + "/profile" + std::to_string(i);
    const std::string dom = dir.path() + "/dom" + std::to_string(i) + ".html";
    const std::string png = dir.path() + "/blockpage" + std::to_string(i) + ".png";
    const std::vector<std::string> browser{"timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                           "--no-first-run", "--user-data-dir=" + profile};
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(locations[i]);
    // The DOM goes to standard output, with the browser's own messages.
    EXPECT_EQ(kxtest::RunProgram(dump, dom), 0) << FileText(dom);
    const std::string page = FileText(dom);
    EXPECT_NE(page.find(kBlockedShown), std::string::npos) << page;
    EXPECT_NE(page.find("Adult Material"), std::string::npos) << page;
    EXPECT_NE(page.find("because it is in the category Adult Material"), std::string::npos) << page;

    std::vector<std::string> shot = browser;
    shot.push_back("--window-size=1024,768");
    shot.push_back("--screenshot=" + png);
    shot.push_back(locations[i]);
    EXPECT_EQ(kxtest::RunProgram(shot, dir.path() + "/chromium.log"), 0) << FileText(dir.path() + "/chromium.log");
    const std::string image = FileText(png);
    ASSERT_GT(image.size(), 8u);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    if (const char* keep = std::getenv("KX_ROAD_SCREENSHOT")) std::filesystem::copy_file(png, keep,
                                                                  std::filesystem::copy_options::overwrite_existing);

    const std::string session = SessionOf(locations[i]);
    const std::string message = Curl(dir.path(), blockPage + "/cgi-bin/block_message.cgi?kx-session=" + session);
    EXPECT_EQ(message.rfind("HTTP/1.0 200", 0), 0u) << message;
    EXPECT_NE(message.find(kBlockedShown), std::string::npos) << message;
    const std::string options = Curl(dir.path(), blockPage + "/cgi-bin/blockOptions.cgi?kx-session=" + session);
    EXPECT_EQ(options.rfind("HTTP/1.0 200", 0), 0u) << options;
    EXPECT_NE(options.find("Go back"), std::string::npos) << options;
  }

  // Step 5: a continue, and the next lookup passes.
  const std::string contUrl = "http://cont.example/page";
  const kxroad::LookupReply cont = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163(contUrl, "127.0.0.1", 4).Bytes(), 20000));
  ASSERT_TRUE(cont.ok);
  EXPECT_EQ(cont.lookupCode, 1);
  EXPECT_EQ(cont.disposition, 1054) << "a continue category's block";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cont.message, m, location)) << cont.message;
  const std::string options = Curl(dir.path(), blockPage + "/cgi-bin/blockOptions.cgi?kx-session=" + m[1].str());
  EXPECT_NE(options.find("action=\"/cgi-bin/continue.cgi\""), std::string::npos) << options;
  // The demo policy asks for the continue all week: the message offers the
  // continue and names no time without a prompt (none comes).
  const std::string contMessage = Curl(dir.path(), blockPage + "/cgi-bin/block_message.cgi?kx-session=" + m[1].str());
  EXPECT_NE(contMessage.find("You can continue to this site."), std::string::npos) << contMessage;
  EXPECT_EQ(contMessage.find("without a prompt"), std::string::npos) << contMessage;
  const std::string redirect = Curl(dir.path(), blockPage + "/cgi-bin/continue.cgi?kx-session=" + m[1].str());
  EXPECT_EQ(redirect, "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + contUrl + "\r\n\r\n");
  const kxroad::LookupReply after = kxroad::ParseLookupReply(
      kxroad::SendTcp(service.DaltPort(), kxroad::HttpLookup163(contUrl, "127.0.0.1", 5).Bytes(), 20000));
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.lookupCode, 0);
  EXPECT_EQ(after.disposition, 1040);

  // An unknown session gets the session page.
  const std::string gone = Curl(dir.path(), blockPage + "/cgi-bin/blockpage.cgi?kx-session=12345");
  EXPECT_NE(gone.find("Your block page session has ended"), std::string::npos) << gone;

  // Step 6: SIGINT stops the service cleanly.
  EXPECT_EQ(service.Stop(SIGINT), 0) << service.Log();
}
