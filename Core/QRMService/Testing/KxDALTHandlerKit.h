#ifndef KXDALTHANDLERKIT_H
#define KXDALTHANDLERKIT_H

// Test seams (tests and benchmarks only): the neighbours of the integration
// message handlers. A policy agent with scripted decisions, a log agent that
// keeps what it is given, and a directory that qualifies every user name.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cKXCategory.h"
#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTRequestHandler.h"
#include "KxDirectoryServiceBase.h"
#include "KxDisposition.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxPolicyNeighbourKit.h"
#include "KxProtocolResult.h"
#include "KxServiceImpl.h"
#include "KxStringDevice.h"
#include "KxTunneledMap.h"

namespace kxtest {

// Decisions by URL text (escaped); an unscripted URL is permitted with
// CATEGORY_NOT_BLOCKED. Records every call. Thread-safe.
class ScriptedLookupAgent : public KxPolicyAgent {
 public:
  struct Answer {
    bool block = false;
    KxDisposition::eDisposition logging = KxDisposition::CATEGORY_NOT_BLOCKED;
    KX_CATEGORY_NUMBER category = 0;
    std::string keyword;
    std::string response;
    bool redo = false;  // every first call answers REDO_WITH_NEW_USER
  };
  struct Call {
    std::string url;
    KxWString user;
    KxInetAddress source;
    KxInetAddress urlAddress;  // the URL's resolved address
    Method method = GET;
    std::int32_t cloudAppId = 0;
  };

  // Takes ownership of `tunneledMap` (null: none). Its live policy set
  // knows HTTP as protocol 1.
  explicit ScriptedLookupAgent(KxTunneledMap* tunneledMap = nullptr)
      : KxPolicyAgent(tunneledMap, nullptr, nullptr, nullptr, nullptr) {
    auto data = std::make_unique<TestPolicySetData>();
    m_data = data.get();
    m_data->SetHttpProtocol(1, L"HTTP");
    SetDataForTests(std::move(data));
  }
  TestPolicySetData& Data() { return *m_data; }

  void Script(const std::string& url, const Answer& answer) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answers[url] = answer;
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.clear();
  }

  int lookup(KxUrl& url, KxUser& user, const KxInetAddress& source, Method method, KxDisposition& disp,
             bool&, const std::vector<unsigned short>&, const TftList_t&, const std::string&,
             KxDALTConnection*) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.push_back({url.getEscapedUrl(), user.getPath(), source, url.getIpAddressReference(), method,
                       disp.GetCloudAppId()});
    Answer a;
    auto it = m_answers.find(url.getEscapedUrl());
    if (it != m_answers.end()) a = it->second;
    if (a.redo && m_calls.size() % 2 == 1) return REDO_WITH_NEW_USER;
    disp.SetBlockRequest(a.block);
    disp.SetLoggingDisposition(a.logging);
    disp.SetBlockCategory(cKXCategory(a.category, 0, nullptr, 0, 0));
    disp.SetKeyword(a.keyword);
    disp.SetResponseData(a.response);
    return LOOKUP_OK;
  }

  // Protocol decisions: the scripted function fills the result.
  std::function<void(short, int, const KxInetAddress&, const KxInetAddress&, KxProtocolResult&)> m_protocol;
  void ProtocolLookup(short protocolID, int port, const KxInetAddress& src, const KxInetAddress& dest, KxUser&,
                      KxDALTConnection*, KxProtocolResult& result) override {
    if (m_protocol) m_protocol(protocolID, port, src, dest, result);
  }

 private:
  TestPolicySetData* m_data = nullptr;
  mutable std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::vector<Call> m_calls;
};

// Answers every lookup at once: permitted, CATEGORY_NOT_BLOCKED; protocol
// lookups ask to be logged. HTTP is protocol 1. For benchmarks and fuzzing.
class NoOpLookupAgent : public KxPolicyAgent {
 public:
  NoOpLookupAgent() : KxPolicyAgent(nullptr, nullptr, nullptr, nullptr, nullptr) {
    auto data = std::make_unique<TestPolicySetData>();
    data->SetHttpProtocol(1, L"HTTP");
    SetDataForTests(std::move(data));
  }
  int lookup(KxUrl&, KxUser&, const KxInetAddress&, Method, KxDisposition& disp, bool&,
             const std::vector<unsigned short>&, const TftList_t&, const std::string&, KxDALTConnection*) override {
    disp.SetLoggingDisposition(KxDisposition::CATEGORY_NOT_BLOCKED);
    return LOOKUP_OK;
  }
  void ProtocolLookup(short, int, const KxInetAddress&, const KxInetAddress&, KxUser&, KxDALTConnection*,
                      KxProtocolResult& result) override {
    result.m_logRequested = true;
    result.m_cacheTime = 60;
  }
};

// Serves the first message of `request` (length word first) through
// `handler` on an in-memory stream; returns what was written back. `ok`
// (may be null) receives the dispatcher's answer.
inline std::string ServeDalt(KxDALTRequestHandler& handler, KxDALTConnection& connection, const std::string& request,
                             bool* ok = nullptr) {
  std::string data = request;
  KxStringDevice device(data);
  bool result = false;
  {
    KxBStream stream(device);
    unsigned char word[2];
    if (!stream.ReadExactly(reinterpret_cast<char*>(word), 2)) throw std::runtime_error("no length word");
    result = handler.handleRequest(stream, static_cast<unsigned short>(word[0] << 8 | word[1]), 0x0a000005,
                                   &connection);
  }
  if (ok) *ok = result;
  return data.substr(request.size());
}

// Keeps a copy of every ordinary log request; nothing is sent. Thread-safe.
class RecordingLogAgent : public KxLogAgent {
 public:
  using KxLogAgent::log;
  void log(const KxLogRequest& request) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_logged.push_back(request);
  }
  std::vector<KxLogRequest> Logged() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_logged;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<KxLogRequest> m_logged;
};

// Qualifies a user name `name` as "WinNT://CORP/name".
class QualifyingDirectory : public KxServiceImpl<KxDirectoryServiceCacheBase> {
 public:
  void PrintSelf(std::ostream&, KxPrintSelf::PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  KxErrorCode GetUserGroups(const KxWString&, std::vector<KxWString>&) override { return 0; }
  int QualifyUser(const KxWString& user, KxWString& qualified) override {
    qualified = L"WinNT://CORP/" + user;
    return 0;
  }
};

}  // namespace kxtest

#endif
