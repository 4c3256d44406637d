#ifndef KXTEST_KXBLOCKPAGEKIT_H
#define KXTEST_KXBLOCKPAGEKIT_H

// Test support of the block pages: a template tree, block entries with
// chosen fields and ids, and requests without a socket.

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KxBStream.h"
#include "KxBlockMap.h"
#include "KxBlockResponse.h"
#include "KxCommStream.h"
#include "KxConfigServiceBase.h"
#include "KxHttpRequest.h"
#include "KxHttpRequestMap.h"
#include "KxServiceTestSupport.h"
#include "KxStringDevice.h"
#include "KxTcpSocket.h"
#include "TempCwd.h"
#include "Utilities.h"
#include "cKXCategory.h"

namespace kxtest {

// A template tree at "<dir>/BlockPages" with "<dir>/run" as the working
// directory and the install path (where the ini file is read) while it
// lives, so the service's relative "../BlockPages" is the tree. `dir` is a
// TempCwd's directory (one such tree at a time).
class BlockPageTree {
 public:
  explicit BlockPageTree(const std::string& dir) : m_dir(dir) {
    std::filesystem::create_directories(m_dir + "/BlockPages");
    std::filesystem::create_directories(m_dir + "/run");
    SetInstallPath(m_dir + "/run");
    if (::chdir((m_dir + "/run").c_str()) != 0) throw std::runtime_error("chdir run");
  }
  ~BlockPageTree() { (void)::chdir(m_dir.c_str()); }
  BlockPageTree(const BlockPageTree&) = delete;
  BlockPageTree& operator=(const BlockPageTree&) = delete;

  // Writes "<root>/<language>/<folder>/<file>" (folder "Custom" or "Default").
  void Write(const std::string& language, const std::string& folder, const std::string& file,
             const std::string& text) const {
    const std::string dir = m_dir + "/BlockPages/" + language + "/" + folder;
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/" + file, text);
  }
  void Remove(const std::string& language, const std::string& folder, const std::string& file) const {
    std::filesystem::remove(m_dir + "/BlockPages/" + language + "/" + folder + "/" + file);
  }
  // The standard tree: every page of "en" in Default as "<file>:" and the
  // session id token, a Custom master that beats it, a partial "de" (block
  // page and messages), message files whose texts say their number
  // ("M25[<POLICYNAME>|<GROUP>]"), and the block image.
  void WriteStandard() const {
    for (const char* file : {"master.html", "continueFrame.html", "block.html", "moreInfo.html", "quotaFrame.html",
                             "blockFrame.html", "casbBlock.html", "casbMoreInfo.html", "master.wml", "block.inl",
                             "continueframe.inl", "quotaframe.inl", "blockframe.inl"}) {
      Write("en", "Default", file, std::string(file) + ":$*KX_SESSIONID*$");
    }
    Write("en", "Custom", "master.html", "custom master:$*KX_SESSIONID*$");
    Write("de", "Default", "block.html", "de block:$*KX_SESSIONID*$");
    Write("en", "Default", "messagefile.txt", Messages(""));
    Write("de", "Default", "messagefile.txt", Messages("de-"));
    std::filesystem::create_directories(m_dir + "/BlockPages/Images");
    WriteFile(m_dir + "/BlockPages/Images/blockImage.gif", Gif());
  }
  // Texts "<prefix>M<n>" with the placeholders that number takes.
  static std::string Messages(const std::string& prefix) {
    std::string out;
    for (int n = 1; n <= 73; ++n) {
      std::string text = prefix + "M" + std::to_string(n);
      if (n == 1) text += "[<CATEGORY>]";
      if (n == 2) text += "[<KEYWORD>]";
      if (n == 10 || n == 11 || n == 12) text += "[<DAY>|<TIME>]";
      if (n == 25) text += "[<POLICYNAME>|<GROUP>]";
      if (n == 38) text += "[<FILETYPE>]";
      if (n == 39 || n == 43) text += "[<PROTOCOL>]";
      if (n == 41) text += "[<CURRENT>|<LIMIT>]";
      if (n == 42) text += "[<CURRENT>|<LIMIT>|<PROTOCOL>]";
      out += std::to_string(n) + " " + text + "\n";
    }
    return out;
  }
  // A small GIF of more than one 256-byte piece.
  static std::string Gif() {
    std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
    for (int i = 0; i < 600; ++i) gif += static_cast<char>(i * 7 + 3);
    return gif + ";";
  }
  std::string Root() const { return m_dir + "/BlockPages"; }

 private:
  std::string m_dir;
};

// Block entries for the block map, with fixed ids when asked.
class BlockEntryBuilder {
 public:
  BlockEntryBuilder() : m_response(KxBlockResponse::Neutral()) {
    m_response.SetBlockingMode(KxPolicyDefs::BLOCK);
    m_disposition.SetBlockRequest(true);
    m_disposition.SetLoggingDisposition(KxDisposition::CATEGORY_BLOCKED);
    m_entry.SetUrl("http://www.example.com/page.html");
    m_entry.SetProtocol("http");
    m_entry.SetSourceIP(KxInetAddress("10.1.2.3"));
  }
  BlockEntryBuilder& Mode(KxPolicyDefs::KxBlockingMode mode) {
    m_response.SetBlockingMode(mode);
    return *this;
  }
  BlockEntryBuilder& Bandwidth(KxByte network, KxByte protocol) {
    const auto mode = m_response.BlockingMode();
    m_response = KxBlockResponse(mode, KxPolicyDefs::NONE, network, protocol, false, {});
    return *this;
  }
  BlockEntryBuilder& Code(KxDisposition::eDisposition code) {
    m_disposition.SetLoggingDisposition(code);
    return *this;
  }
  BlockEntryBuilder& Category(KX_CATEGORY_NUMBER number, std::uint16_t reason = cKXCategory::CAT_DATABASE,
                              const cKXCatManager* manager = nullptr) {
    cKXCategory c(number, 0, manager, 0, cKXCategory::kNoReputation);
    c.setReason(reason);
    m_disposition.SetBlockCategory(c);
    return *this;
  }
  BlockEntryBuilder& Categories(const std::vector<cKXCategory>& now, const std::vector<cKXCategory>& original) {
    m_entry.SetCategories(now);
    m_entry.SetOriginalCategories(original);
    return *this;
  }
  BlockEntryBuilder& Url(const std::string& url) {
    m_entry.SetUrl(url);
    return *this;
  }
  BlockEntryBuilder& Embedded(const std::string& url) {
    m_entry.SetEmbeddedUrl(url);
    return *this;
  }
  BlockEntryBuilder& User(const std::string& name) {
    m_entry.SetUsername(name);
    return *this;
  }
  BlockEntryBuilder& Address(const KxInetAddress& address) {
    m_entry.SetSourceIP(address);
    return *this;
  }
  BlockEntryBuilder& Protocol(const std::string& word) {
    m_entry.SetProtocol(word);
    return *this;
  }
  BlockEntryBuilder& Overrides(bool password, bool account) {
    m_entry.SetPasswordOverride(password);
    m_entry.SetUserAccountOverride(account);
    return *this;
  }
  KxDisposition& Disposition() { return m_disposition; }
  KxBlockEntry Build() {
    KxBlockEntry entry = m_entry;
    m_disposition.SetBlockResponse(m_response);
    entry.SetDisposition(m_disposition);
    return entry;
  }
  // Into the block map under a new id.
  unsigned long Add() {
    unsigned long id = 0;
    *KxBlockMap::Itself().CreateBlockEntry(id) = Build();
    return id;
  }
  // Into the block map under `id`.
  unsigned long AddWithId(std::uint64_t id) {
    KxBlockMap& map = KxBlockMap::Itself();
    map.SetIdSourceForTests([id] { return id; });
    const unsigned long added = Add();
    map.SetIdSourceForTests(nullptr);
    return added;
  }

 private:
  KxBlockEntry m_entry;
  KxDisposition m_disposition;
  KxBlockResponse m_response;
};

// A parsed request without a socket, for handlers and the engine. Its peer
// is the any address unless one is given.
class FakeBlockPageRequest {
 public:
  explicit FakeBlockPageRequest(const std::string& query, const std::vector<std::string>& headers = {})
      : m_map("."), m_request(new KxTcpSocket(), m_map, nullptr, 0) {
    std::deque<std::string> lines{"GET /cgi-bin/blockpage.cgi" + (query.empty() ? "" : "?" + query) + " HTTP/1.0"};
    for (const std::string& h : headers) lines.push_back(h);
    m_request.parseRequest(lines);
  }
  KxHttpRequest& Get() { return m_request; }
  void SetRemoteAddress(const KxInetAddress& peer) { m_request.m_peer = peer; }

 private:
  class Request : public KxHttpRequest {
   public:
    using KxHttpRequest::KxHttpRequest;
    KxInetAddress getRemoteAddresss() override { return m_peer; }
    KxInetAddress m_peer{"0.0.0.0"};
  };
  KxHttpRequestMap m_map;
  Request m_request;
};

// The configuration service of the language follower: answers the product
// language, fires its path callbacks and the "Connection" monitor on demand.
class FakeConfigService : public Recording<KxConfigServiceBase> {
 public:
  KxErrorCode GetValue(const KxWString& path, KxRawData& value) override {
    Record("GetValue " + makeString(path));
    std::lock_guard<std::mutex> lock(m_valueLock);
    if (m_status != 0) return m_status;
    KxCommStream stream;
    stream << makeWideString(m_language);
    value.SetBytes(stream.Buffer().data(), static_cast<uint32_t>(stream.Buffer().size()));
    return 0;
  }
  void SetLanguage(const std::string& language, KxErrorCode status = 0) {
    std::lock_guard<std::mutex> lock(m_valueLock);
    m_language = language;
    m_status = status;
  }
  // Runs the callbacks of `path`.
  void Fire(const std::string& path) { Notify(makeWideString(path), nullptr); }
  void FireConnection(KxConnectionStatus status) {
    kstr::Lock<KxCriticalSection> lock(this->m_callbackLock);
    auto range = this->m_callbacks.equal_range(KxWString(L"Connection"));
    std::vector<KxCallback*> listed;
    for (auto it = range.first; it != range.second; ++it) listed.push_back(it->second);
    for (KxCallback* cb : listed) {
      cb->SetStatus(status);
      cb->Execute();
    }
  }

 private:
  std::mutex m_valueLock;
  std::string m_language = "en";
  KxErrorCode m_status = 0;
};

// What `write` puts on a stream, as text.
template <class F>
std::string Written(F write) {
  std::string out;
  KxStringDevice device(out);
  {
    KxBStream stream(device);
    write(stream);
    stream.Flush();
  }
  return out;
}

}  // namespace kxtest

#endif
