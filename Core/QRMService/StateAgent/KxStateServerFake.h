#ifndef KXSTATESERVERFAKE_H
#define KXSTATESERVERFAKE_H

// Tests only: a small in-memory state server on kxtest::LoopbackServer, and
// the reply builder for scripted ones.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "ByteBuilder.h"
#include "KxServiceImpl.h"
#include "KxStateServerConfigBase.h"
#include "LoopbackServer.h"

namespace kxtest {

// A state-server request is complete when its 16-bit total length has arrived.
inline std::size_t StateRequestEnd(std::string_view b) {
  if (b.size() < 2) return 0;
  std::size_t total = (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
  if (total < 2) total = 2;
  return b.size() >= total ? total : 0;
}

inline std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | static_cast<unsigned char>(b[at + 3]);
}
inline std::uint16_t Be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

// Response header: total, version, type, sequence number, status.
inline ByteBuilder StateReplyHeader(std::int16_t total, std::int16_t version, std::int16_t type,
                                    std::uint32_t seq, std::uint16_t status) {
  ByteBuilder b;
  b.i16(total).i16(version).i16(type).u32(seq).u16(status);
  return b;
}

// Answers each request with the next scripted reply, whose sequence number
// (bytes 6..9) is replaced by the request's plus `seqDelta`.
class ScriptedStateServer {
 public:
  ScriptedStateServer()
      : m_server([this](std::string_view req, bool& close) { return Answer(req, close); }, StateRequestEnd) {}
  void Add(std::string reply, int seqDelta = 0, bool close = false) {
    std::lock_guard<std::mutex> g(m_lock);
    m_replies.push_back({std::move(reply), seqDelta, close});
  }
  LoopbackServer& server() { return m_server; }

 private:
  struct Scripted {
    std::string bytes;
    int seqDelta;
    bool close;
  };
  std::string Answer(std::string_view req, bool& close) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_replies.empty()) {
      close = true;
      return std::string();
    }
    Scripted s = m_replies.front();
    m_replies.pop_front();
    close = s.close;
    if (s.bytes.size() >= 10 && req.size() >= 10) {
      ByteBuilder seq;
      seq.u32(Be32(req, 6) + static_cast<std::uint32_t>(s.seqDelta));
      s.bytes.replace(6, 4, seq.bytes());
    }
    return s.bytes;
  }

  std::mutex m_lock;
  std::deque<Scripted> m_replies;
  LoopbackServer m_server;  // last: stops first
};

// Key -> record with a generation count. GET of a missing key answers 1; a
// SET whose non-zero generation count differs from the stored one answers 5,
// else the record is stored with the count moved on.
class InMemoryStateServer {
 public:
  struct Record {
    std::uint32_t genCount = 0;
    std::uint32_t start = 0;
    std::uint32_t duration = 0;
    std::string data;  // the kind's own bytes (after the 12 common ones)
  };

  InMemoryStateServer()
      : m_server([this](std::string_view req, bool& close) { return Answer(req, close); }, StateRequestEnd) {}

  std::uint16_t port() { return m_server.port(); }
  void Put(const std::string& key, Record r) {
    std::lock_guard<std::mutex> g(m_lock);
    m_records[key] = std::move(r);
  }
  bool Get(const std::string& key, Record& r) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_records.find(key);
    if (it == m_records.end()) return false;
    r = it->second;
    return true;
  }
  // The next `count` SETs answer `status` without storing.
  void FailSets(std::uint16_t status, int count) {
    std::lock_guard<std::mutex> g(m_lock);
    m_failStatus = status;
    m_failSets = count;
  }
  int Sets() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sets;
  }
  int Gets() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_gets;
  }
  static std::string QuotaData(std::int16_t timeUsed) { return ByteBuilder().i16(timeUsed); }
  // The name and, when not 0, the override's cancel key after it.
  static std::string ReauthData(const std::string& name, std::uint64_t cancelKey = 0) {
    ByteBuilder b;
    b.i16(static_cast<std::int16_t>(name.size())).str(name);
    if (cancelKey != 0) b.u32(static_cast<std::uint32_t>(cancelKey >> 32)).u32(static_cast<std::uint32_t>(cancelKey));
    return b;
  }
  static std::int16_t TimeUsed(const Record& r) { return static_cast<std::int16_t>(Be16(r.data, 0)); }

 private:
  std::string Answer(std::string_view req, bool&) {
    std::lock_guard<std::mutex> g(m_lock);
    const std::uint16_t method = Be16(req, 4);
    const std::uint32_t seq = Be32(req, 6);
    if (method == 1) {
      ++m_gets;
      const std::string key(req.substr(12, Be16(req, 10)));
      auto it = m_records.find(key);
      if (it == m_records.end()) return StateReplyHeader(12, 3, 3, seq, 1);
      const Record& r = it->second;
      const std::int16_t dataSize = static_cast<std::int16_t>(12 + r.data.size());
      ByteBuilder b = StateReplyHeader(static_cast<std::int16_t>(18 + dataSize), 3, 3, seq, 0);
      b.u32(r.genCount).i16(dataSize).u32(0).u32(r.start).u32(r.duration).str(r.data);
      return b;
    }
    ++m_sets;
    if (m_failSets > 0) {
      --m_failSets;
      return StateReplyHeader(12, 3, 4, seq, m_failStatus);
    }
    const std::uint32_t gen = Be32(req, 18);
    const std::size_t n = Be16(req, 22);
    const std::string key(req.substr(24, n));
    const std::size_t dataSize = Be16(req, 24 + n);
    Record r;
    r.start = Be32(req, 30 + n);
    r.duration = Be32(req, 34 + n);
    r.data = std::string(req.substr(38 + n, dataSize >= 12 ? dataSize - 12 : 0));
    auto it = m_records.find(key);
    // A count of 0 (a fresh record) replaces whatever is stored.
    if (gen != 0 && it != m_records.end() && it->second.genCount != gen) return StateReplyHeader(12, 3, 4, seq, 5);
    r.genCount = gen + 1;
    m_records[key] = r;
    return StateReplyHeader(12, 3, 4, seq, 0);
  }

  std::mutex m_lock;
  std::map<std::string, Record> m_records;
  std::uint16_t m_failStatus = 0;
  int m_failSets = 0;
  int m_sets = 0;
  int m_gets = 0;
  LoopbackServer m_server;  // last: stops first
};

// The configuration service's state-server accessor: answers `config` with
// `result`; Fire() announces a change under "/QRMServer/Global/StateServer/".
class FakeStateServerConfig : public KxServiceImpl<KxStateServerConfigBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& v) override {
    v = 1;
    return 0;
  }
  int GetStateServerConfig(StateServerConfig_wt& out) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_result == 0) out = m_config;
    return m_result;
  }
  void Set(const std::string& server, std::uint16_t port, bool on, int result = 0) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_config.server = KxWString(server.begin(), server.end());
      m_config.port = port;
      m_config.useStateServer = on;
      m_result = result;
    }
  }
  void Fire() { Notify(L"/QRMServer/Global/StateServer/", nullptr); }

 private:
  std::mutex m_lock;
  StateServerConfig_wt m_config;
  int m_result = 0;
};

}  // namespace kxtest

#endif
