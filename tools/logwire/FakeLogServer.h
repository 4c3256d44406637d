#ifndef KXTEST_FAKELOGSERVER_H
#define KXTEST_FAKELOGSERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LogWire.h"
#include "LoopbackServer.h"

namespace kxtest {

// A log server on 127.0.0.1 for tests and benchmarks: answers the greeting
// "KX LOGDATA\r\n" with a scripted reply (any bytes: "OK,6 8\r\n", "OK,7",
// "OK,"...), or stays silent, or refuses connections; keeps every byte each
// connection brought and reads them back with logwire. It can close the
// connection that brings the k-th record. Thread-safe.
class FakeLogServer {
 public:
  enum class Mode { kReply, kSilent, kRefuse };

  // Answers every greeting with `reply`.
  explicit FakeLogServer(std::string reply = "OK,6 8\r\n");
  explicit FakeLogServer(Mode mode, std::string reply = "OK,6 8\r\n");
  FakeLogServer(const FakeLogServer&) = delete;
  FakeLogServer& operator=(const FakeLogServer&) = delete;

  std::uint16_t port() const { return m_server->port(); }
  // Closes the connection that brings the k-th record (1-based, counted over
  // every connection), after keeping it; 0: never.
  void CloseOnRecord(std::size_t k) { m_closeOn = k; }

  // The bytes of each connection, in accept order.
  std::vector<std::string> Received() const { return m_server->Received(); }
  // Off: bytes arriving from now on are not kept, so Received and Parsed
  // miss them; records are still counted. For long benchmark runs.
  void KeepReceived(bool keep) { m_server->KeepReceived(keep); }
  std::size_t Connections() const { return Received().size(); }
  // Records read so far (complete ones only).
  std::size_t RecordCount() const { return m_records.load(); }
  // Each connection read back with logwire (throws logwire::ParseError).
  struct Connection {
    bool greeted = false;
    int version = 0;  // 0: no version line
    std::vector<logwire::Record6> records6;
    std::vector<logwire::Record8> records8;
  };
  std::vector<Connection> Parsed() const;
  // Every version-6 record of every connection, in order.
  std::vector<logwire::Record6> Records6() const;
  std::vector<logwire::Record8> Records8() const;

  // Splits a connection's bytes into greeting, version line and records.
  static std::size_t FrameEnd(std::string_view buffered);

 private:
  std::string Respond(std::string_view request, bool& close);

  const std::string m_reply;
  std::atomic<std::size_t> m_closeOn{0};
  std::atomic<std::size_t> m_records{0};
  std::unique_ptr<LoopbackServer> m_server;  // last: stops first
};

}  // namespace kxtest

#endif
